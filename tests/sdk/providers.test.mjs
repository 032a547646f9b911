// The official provider clients against our fake providers: the fakes must answer in a form the
// real clients read, whole and streamed, and see the same path, credential header and body
// members from them as from our adapters (tests/llm/provider_wire_test.cpp checks those).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';
import { GoogleGenAI } from '@google/genai';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const program = process.env.VELMORA_FAKE_PROVIDERS ?? path.join(root, 'build/asan/fake_providers');
let fakes;
let bases;

before(async () => {
  fakes = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: fakes.stdout });
  bases = JSON.parse(await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    fakes.once('error', reject);
  }));
});

after(() => {
  fakes.stdin.end();
});

async function lastRequest(base) {
  const all = await (await fetch(`${base}/_fake/requests`)).json();
  const r = all.at(-1);
  const headers = Object.fromEntries(r.headers.map(([k, v]) => [k.toLowerCase(), v]));
  return { ...r, headers, json: JSON.parse(r.body) };
}

function credentialHeaders(r) {
  return ['authorization', 'x-api-key', 'x-goog-api-key'].filter((h) => h in r.headers);
}

const text = 'mail {{VELMORA:EMAIL:abcdef12}} <now> & "then"';

test('openai: chat completions, whole and streamed', async () => {
  const client = new OpenAI({ apiKey: 'sk-test', baseURL: `${bases.openai}/v1`, maxRetries: 0 });
  const whole = await client.chat.completions.create({
    model: 'm-1',
    messages: [{ role: 'user', content: text }],
  });
  assert.equal(whole.choices[0].message.content, text);
  assert.equal(whole.choices[0].finish_reason, 'stop');
  let r = await lastRequest(bases.openai);
  assert.equal(r.method, 'POST');
  assert.equal(r.path, '/v1/chat/completions');
  assert.deepEqual(credentialHeaders(r), ['authorization']);
  assert.equal(r.headers.authorization, 'Bearer sk-test');
  assert.deepEqual(Object.keys(r.json), ['model', 'messages']);

  const stream = await client.chat.completions.create({
    model: 'm-1',
    messages: [{ role: 'user', content: text }],
    stream: true,
  });
  let got = '';
  let finish = null;
  for await (const chunk of stream) {
    got += chunk.choices[0]?.delta?.content ?? '';
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  assert.equal(got, text);
  assert.equal(finish, 'stop');
  r = await lastRequest(bases.openai);
  assert.deepEqual(Object.keys(r.json), ['model', 'messages', 'stream']);
  assert.equal(r.json.stream, true);
});

test('anthropic: messages, whole and streamed', async () => {
  const client = new Anthropic({ apiKey: 'sk-ant', baseURL: bases.anthropic, maxRetries: 0 });
  const whole = await client.messages.create({
    model: 'claude-x',
    max_tokens: 4096,
    messages: [{ role: 'user', content: text }],
  });
  assert.equal(whole.content[0].text, text);
  assert.equal(whole.stop_reason, 'end_turn');
  let r = await lastRequest(bases.anthropic);
  assert.equal(r.path, '/v1/messages');
  assert.deepEqual(credentialHeaders(r), ['x-api-key']);
  assert.equal(r.headers['x-api-key'], 'sk-ant');
  assert.equal(r.headers['anthropic-version'], '2023-06-01');
  assert.deepEqual(Object.keys(r.json).sort(), ['max_tokens', 'messages', 'model']);

  const stream = await client.messages.create({
    model: 'claude-x',
    max_tokens: 4096,
    messages: [{ role: 'user', content: text }],
    stream: true,
  });
  let got = '';
  let stop = null;
  for await (const ev of stream) {
    if (ev.type === 'content_block_delta') got += ev.delta.text;
    if (ev.type === 'message_delta') stop = ev.delta.stop_reason;
  }
  assert.equal(got, text);
  assert.equal(stop, 'end_turn');
  r = await lastRequest(bases.anthropic);
  assert.equal(r.json.stream, true);
});

test('gemini: generateContent, whole and streamed', async () => {
  const ai = new GoogleGenAI({ apiKey: 'g-key', httpOptions: { baseUrl: bases.gemini } });
  const answerText = (a) => (typeof a.text === 'function' ? a.text() : a.text);
  const whole = await ai.models.generateContent({ model: 'gemini-pro', contents: text });
  assert.equal(answerText(whole), text);
  assert.equal(whole.candidates[0].finishReason, 'STOP');
  let r = await lastRequest(bases.gemini);
  assert.equal(r.path, '/v1beta/models/gemini-pro:generateContent');
  assert.deepEqual(credentialHeaders(r), ['x-goog-api-key']);
  assert.equal(r.headers['x-goog-api-key'], 'g-key');
  assert.deepEqual(r.json.contents, [{ role: 'user', parts: [{ text }] }]);

  const stream = await ai.models.generateContentStream({ model: 'gemini-pro', contents: text });
  let got = '';
  for await (const chunk of stream) got += answerText(chunk) ?? '';
  assert.equal(got, text);
  r = await lastRequest(bases.gemini);
  assert.equal(r.path, '/v1beta/models/gemini-pro:streamGenerateContent');
  assert.equal(r.query, 'alt=sse');
});
