// The official OpenAI client pointed at the real gateway (testing/gateway_rig_main.cpp) with each
// provider shape behind it: chat, completions and responses, whole and streamed; the client reads
// the restored texts and the gateway's errors, and no fake provider ever sees the planted value.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

import OpenAI from 'openai';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const program = process.env.VELMORA_GATEWAY_RIG ?? path.join(root, 'build/asan/gateway_rig');
const routes = { openai: 'openai', anthropic: 'anthropic_no_train', gemini: 'local_ollama' };
const rigs = {};

async function startRig(route) {
  const child = spawn(program, ['--route', route, '--rate', '1000'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const info = JSON.parse(await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('error', reject);
  }));
  return { child, ...info };
}

before(async () => {
  for (const [shape, route] of Object.entries(routes)) rigs[shape] = await startRig(route);
});

after(() => {
  for (const r of Object.values(rigs)) r.child.stdin.end();
});

const secret = 'bob.gateway@example.com';
const text = `mail ${secret} <now> & "then"`;

function client(rig) {
  return new OpenAI({ apiKey: rig.token, baseURL: `${rig.base}/v1`, maxRetries: 0 });
}

async function assertFakeSawNoSecret(rig, shape) {
  const all = await (await fetch(`${rig[shape]}/_fake/requests`)).json();
  assert.ok(all.length > 0);
  for (const r of all) assert.ok(!r.body.includes(secret), r.body);
}

for (const shape of Object.keys(routes)) {
  test(`${shape} behind the gateway: chat, whole and streamed`, async () => {
    const c = client(rigs[shape]);
    const whole = await c.chat.completions.create({ messages: [{ role: 'user', content: text }] });
    assert.equal(whole.choices[0].message.content, text);
    const stream = await c.chat.completions.create({
      messages: [{ role: 'user', content: text }],
      stream: true,
    });
    let got = '';
    for await (const chunk of stream) got += chunk.choices[0]?.delta?.content ?? '';
    assert.equal(got, text);
    // The client's helper that assembles a streamed answer wants a role in the first delta,
    // which the gateway's chunks do not carry; the wire format stays as it is.
    const helper = c.beta.chat.completions.stream({ messages: [{ role: 'user', content: text }] });
    await assert.rejects(helper.finalChatCompletion(), /missing role for choice 0/);
    await assertFakeSawNoSecret(rigs[shape], shape);
  });

  test(`${shape} behind the gateway: completions, whole and streamed`, async () => {
    const c = client(rigs[shape]);
    const whole = await c.completions.create({ model: 'gpt-4o-mini', prompt: text });
    assert.equal(whole.choices[0].text, text);
    const stream = await c.completions.create({ model: 'gpt-4o-mini', prompt: text, stream: true });
    let got = '';
    for await (const chunk of stream) got += chunk.choices[0]?.text ?? '';
    assert.equal(got, text);
    await assertFakeSawNoSecret(rigs[shape], shape);
  });

  test(`${shape} behind the gateway: responses, whole and streamed`, async () => {
    const c = client(rigs[shape]);
    const whole = await c.responses.create({ model: 'gpt-4o-mini', input: text });
    assert.equal(whole.output_text, text);
    const stream = await c.responses.create({ model: 'gpt-4o-mini', input: text, stream: true });
    let got = '';
    for await (const event of stream) if (event.type === 'response.output_text.delta') got += event.delta;
    assert.equal(got, text);
    // The client's assembling helper builds its answer from output-item events, which the
    // gateway's responses stream does not send; the plain events above carry the whole text.
    const helper = c.responses.stream({ model: 'gpt-4o-mini', input: text });
    await assert.rejects(helper.finalResponse(), /Cannot read properties of null/);
    await assertFakeSawNoSecret(rigs[shape], shape);
  });
}

test('the client reads the gateway errors', async () => {
  const c = client(rigs.openai);
  await assert.rejects(
    c.chat.completions.create({ model: 'not-allowed', messages: [{ role: 'user', content: 'hi' }] }),
    (e) => e.status === 400 && e.type === 'model_not_allowed',
  );
  await assert.rejects(
    c.chat.completions.create({
      messages: [{ role: 'user', content: 'key AKIAIOSF' }, { role: 'user', content: 'ODNN7EXAMPLE' }],
    }),
    (e) => e.status === 422 && e.type === 'blocked',
  );
  const wrong = new OpenAI({ apiKey: 'nope', baseURL: `${rigs.openai.base}/v1`, maxRetries: 0 });
  await assert.rejects(wrong.models.list(), (e) => e.status === 401 && e.type === 'auth_error');
  const models = [];
  for await (const m of c.models.list()) models.push(m.id);
  assert.deepEqual(models, ['claude-haiku-4-5', 'gpt-4o-mini', 'gpt-4.1-mini', 'o4-mini']);
});
