// Gateway module of the main window: the local AI gateway's status and token, the threat base, the
// findings feed, policy profiles, LLM providers, the audit log and the browser pairing, in six
// panels behind a row of pills; the status panel also holds the request limit.
//
// Every text that comes from the back end (provider and profile names, audit details, findings,
// rule types) is written as text, never as markup. The bearer token, once shown, is held only by
// the copy button's handler; provider keys are written and never read back. Single script thread;
// one poll timer for the life of the page, idle while another screen is current.

import * as appState from '../../core/app.js';
import {$, copyText, el, errText, hooks, invoke, on, onEvent, setError, TIMERS, toast} from '../../core/app.js';
import {getLocale, hasKey, t} from '../../core/i18n.js';

export const PANELS = ['status', 'findings', 'policy', 'providers', 'audit', 'pairing'];
export const POLL_MS = 3000;
export const FINDINGS_LIMIT = 50;
export const AUDIT_LIMIT = 200;
export const RULE_ACTIONS = ['tokenize', 'block', 'redact', 'mask'];
export const AUDIT_KINDS = [
  'start', 'stop', 'provider_set', 'provider_delete', 'profile_set', 'pair', 'token', 'threat_base'
];
export const ADAPTERS = ['openai', 'anthropic'];
export const AUTH_STYLES = ['', 'bearer', 'x-api-key'];
export const EXTENSION_IDS = {
  chrome: 'mcgpindkahlbfjoepkdnacgmhiblojfe',
  firefox: 'gateway@velmora.app',
};
const DASH = '—';

// The screen's state; kept in the page only. The token is deliberately not here.
export const gw = {
  panel: 'status',
  status: null,
  providers: [],
  audit: [],
  auditFilter: '',
  profiles: [],
  activeProfile: '',
  registry: [],
  customRules: null,
  editing: null,
  pairTyped: null,
};

function setText(id, text) {
  const node = $(id);
  if (node) node.textContent = String(text);
}

function isCurrent() { return appState.currentScreen === 'screen-gateway'; }

const num = (v) => (Number.isFinite(Number(v)) ? Math.trunc(Number(v)) : 0);

export function uptimeText(seconds) {
  const s = Math.max(0, num(seconds));
  return t(
      'gateway.status.uptime_fmt',
      {h: Math.floor(s / 3600), m: Math.floor((s % 3600) / 60), s: s % 60});
}

// A time of the back end (RFC 3339) in the reader's locale; the raw text when it does not parse.
export function localTime(at) {
  const d = new Date(String(at ?? ''));
  return Number.isNaN(d.getTime()) ? String(at ?? '') : d.toLocaleString(getLocale());
}

// ---- Panels ----

export function selectPanel(name) {
  if (!PANELS.includes(name)) return;
  gw.panel = name;
  for (const pill of globalThis.document.querySelectorAll('[data-gw-panel]')) {
    const on = pill.getAttribute('data-gw-panel') === name;
    pill.classList.toggle('active', on);
    pill.setAttribute('aria-selected', String(on));
  }
  for (const p of PANELS) {
    const panel = $('gw-panel-' + p);
    if (panel) panel.hidden = p !== name;
  }
  return drawPanel(name);
}

function drawPanel(name) {
  switch (name) {
    case 'status':
      return drawStatus();
    case 'findings':
      return drawFindings();
    case 'policy':
      return drawPolicy();
    case 'providers':
      return loadProviders();
    case 'audit':
      return loadAudit();
    case 'pairing':
      return drawPairing();
    default:
      return undefined;
  }
}

export async function enterGatewayModule() {
  const steps = [
    drawStatus(), loadLimits(), loadProviders(), loadPolicy(), loadAudit(), drawFindings(),
    Promise.resolve().then(drawPairing)
  ];
  await Promise.allSettled(steps);
}

// The poll: only the active panel of the current screen, and only the panels that change by
// themselves.
export function pollTick() {
  if (!isCurrent()) return undefined;
  if (gw.panel === 'status') return drawStatus();
  if (gw.panel === 'findings') return drawFindings();
  if (gw.panel === 'audit') return loadAudit();
  return undefined;
}

// ---- Status ----

export async function drawStatus() {
  let st;
  try {
    st = await invoke('gateway_status');
  } catch {
    return;
  }
  st = st && typeof st === 'object' ? st : {};
  gw.status = st;
  const running = !!st.running;
  const ind = $('gw-indicator');
  if (ind) {
    ind.classList.toggle('is-running', running);
    ind.classList.toggle('is-stopped', !running);
  }
  const runText = $('gw-running-text');
  if (runText) {
    // Drawn here from now on; the dictionary pass would put back the markup's "stopped".
    runText.removeAttribute('data-i18n');
    runText.textContent = t(running ? 'gateway.status.running' : 'gateway.status.stopped');
  }
  setText('gw-url', st.url || DASH);
  setText('gw-profile', st.active_profile || DASH);
  setText('gw-provider-count', num(st.provider_count));
  setText('gw-findings-count', num(st.findings_count));
  setText('gw-audit-count', num(st.audit_count));
  setText('gw-uptime', running ? uptimeText(st.uptime_seconds) : DASH);
  const start = $('gw-start-btn');
  if (start) start.disabled = running;
  const stop = $('gw-stop-btn');
  if (stop) stop.disabled = !running;
  await drawThreat();
}

export function threatView(th) {
  if (!th || !th.present) return {state: 'absent', text: t('gateway.threat.absent'), skipped: ''};
  const fmt = new Intl.NumberFormat(getLocale());
  const counts = t('gateway.threat.counts', {
    domains: fmt.format(num(th.domains)),
    urls: fmt.format(num(th.urls)),
    ips: fmt.format(num(th.ips)),
    cidrs: fmt.format(num(th.cidrs)),
  });
  const fresh = !!th.fresh;
  const skippedIds = Array.isArray(th.skipped) ? th.skipped.map(String) : [];
  return {
    state: fresh ? 'ready' : 'old',
    text:
        t(fresh ? 'gateway.threat.ready' : 'gateway.threat.old', {counts, days: num(th.age_days)}),
    skipped: skippedIds.length ? t('gateway.threat.skipped', {ids: skippedIds.join(', ')}) : '',
  };
}

export async function drawThreat() {
  let th;
  try {
    th = await invoke('gateway_threat_status');
  } catch {
    return;
  }
  const view = threatView(th);
  const line = $('gw-threat-state');
  if (line) {
    line.textContent = view.text;
    line.setAttribute('data-state', view.state);
  }
  $('gw-threat-block')?.setAttribute('data-state', view.state);
  const skipped = $('gw-threat-skipped');
  if (skipped) {
    skipped.textContent = view.skipped;
    skipped.hidden = view.skipped === '';
  }
}

async function startOrStop(btnId, cmd) {
  const btn = $(btnId);
  if (btn) btn.disabled = true;
  try {
    await invoke(cmd);
  } catch (err) {
    if (btn) btn.disabled = false;
    toast(errText(err));
    return;
  }
  await drawStatus();
}

async function updateThreat() {
  const btn = $('gw-threat-update');
  if (btn) {
    btn.disabled = true;
    btn.textContent = t('gateway.threat.updating');
  }
  try {
    await invoke('gateway_threat_update');
    toast(t('gateway.threat.updated'));
  } catch (err) {
    toast(errText(err));
  } finally {
    if (btn) {
      btn.textContent = t('gateway.threat.update');
      btn.disabled = false;
    }
  }
  await drawThreat();
}

// ---- Request limit ----

// The stored limit into the two fields; a damaged settings file shows its error instead.
export async function loadLimits() {
  let s;
  try {
    s = await invoke('gateway_settings');
  } catch (err) {
    setError('gw-limits-error', errText(err));
    return;
  }
  setError('gw-limits-error', '');
  const rate = $('gw-rate');
  const burst = $('gw-burst');
  if (rate) rate.value = String(s?.rate_limit_per_sec ?? '');
  if (burst) burst.value = String(s?.rate_limit_burst ?? '');
}

// The fields as the back end takes them; the back end checks the ranges and words the refusal.
export function limitsFromForm() {
  const rate = Number(String($('gw-rate')?.value ?? '').replace(',', '.'));
  const burst = Number($('gw-burst')?.value ?? '');
  return {
    rate_limit_per_sec: Number.isFinite(rate) ? rate : 0,
    rate_limit_burst: Number.isInteger(burst) ? burst : 0
  };
}

export async function saveLimits() {
  const btn = $('gw-limits-save');
  if (btn) btn.disabled = true;
  try {
    await invoke('gateway_set_settings', {s: limitsFromForm()});
    setError('gw-limits-error', '');
    toast(t('gateway.limits.saved'));
  } catch (err) {
    setError('gw-limits-error', errText(err));
  } finally {
    if (btn) btn.disabled = false;
  }
}

// The token goes into the code box and into the copy button's handler, nowhere else.
export async function showToken() {
  let token;
  try {
    token = await invoke('gateway_token');
  } catch (err) {
    toast(errText(err));
    return;
  }
  const box = $('gw-token');
  if (box) {
    // Off the dictionary pass, so a language change does not put the placeholder back.
    box.removeAttribute('data-i18n');
    box.textContent = String(token);
  }
  const warn = $('gw-token-warn');
  if (warn) warn.hidden = false;
  const show = $('gw-show-token');
  if (show) show.disabled = true;
  const copy = $('gw-copy-token');
  if (copy) {
    copy.hidden = false;
    copy.onclick = () => copyText(String(token), {secret: true, msgKey: 'toast.copied'});
  }
}

// ---- Findings ----

function cell(text, cls) { return el('td', cls || '', text ?? ''); }

// A known id reads in the page's language; anything else (a custom rule's type, a provider's
// route) is the user's own word and stays as it is.
function named(prefix, id) {
  const key = prefix + String(id ?? '');
  return hasKey(key) ? t(key) : String(id ?? '');
}
export const typeName = (id) => named('gateway.type.', id);
export const riskName = (risk) => named('gateway.risk.', risk);
export const actionName = (action) => named('gateway.policy.action.', action);
export const routeName = (route) => named('gateway.route.', route);

export async function drawFindings() {
  let list;
  try {
    list = await invoke('gateway_findings', {limit: FINDINGS_LIMIT});
  } catch {
    return;
  }
  list = Array.isArray(list) ? list : [];
  const body = $('gw-findings-body');
  const table = $('gw-findings-table');
  const empty = $('gw-findings-empty');
  if (body) body.replaceChildren();
  if (empty) empty.hidden = list.length > 0;
  if (table) table.hidden = list.length === 0;
  if (!body) return;
  for (const f of list) {
    const row = el('tr');
    const hashCell = el('td', 'gw-hash');
    const hash = String(f.request_hash ?? '');
    const copy = el('button', 'btn link gw-copy-hash', t('gateway.findings.copy_hash'));
    copy.type = 'button';
    copy.addEventListener('click', () => copyText(hash));
    hashCell.append(el('code', 'mono', hash), copy);
    row.append(
        cell(localTime(f.at)), cell(typeName(f.type)), cell(riskName(f.risk)),
        cell(routeName(f.route)), cell(actionName(f.action)), hashCell);
    body.append(row);
  }
}

// ---- Policy ----

// The type list of a rule row: the built-in registry ids, and the rule's own type when the
// registry does not hold it (kept, never rewritten).
export function ruleTypeOptions(registry, type) {
  const ids = (Array.isArray(registry) ? registry : [])
                  .filter((r) => r && r.coverage === 'builtin')
                  .map((r) => String(r.id));
  if (type !== undefined && type !== null && type !== '' && !ids.includes(String(type)))
    ids.push(String(type));
  return ids;
}

function option(value, label) {
  const o = el('option', '', label);
  o.value = value;
  return o;
}

function selectedProfile() {
  const v = $('gw-policy-select')?.value || '';
  return gw.profiles.includes(v) ? v : '';
}

function fillProfileList(want) {
  const select = $('gw-policy-select');
  if (!select) return;
  const keep = want !== undefined ? want : select.value;
  select.replaceChildren();
  for (const name of gw.profiles) {
    const label =
        name === gw.activeProfile ? name + ' · ' + t('gateway.policy.active') : String(name);
    select.append(option(name, label));
  }
  if (gw.profiles.includes(keep))
    select.value = keep;
  else if (gw.profiles.includes(gw.activeProfile))
    select.value = gw.activeProfile;
}

export async function loadPolicy() {
  let names;
  let active;
  const idle = $('gw-policy-idle');
  try {
    [names, active] =
        await Promise.all([invoke('gateway_profiles'), invoke('gateway_active_profile')]);
  } catch {
    // The profiles live in the running gateway: say where they come from instead of an empty
    // panel.
    if (idle) idle.hidden = false;
    return;
  }
  let registry = [];
  try {
    registry = await invoke('gateway_registry_types');
  } catch {
    registry = [];
  }
  gw.profiles = Array.isArray(names) ? names.map(String) : [];
  if (idle) idle.hidden = gw.profiles.length > 0;
  gw.activeProfile = active ? String(active) : '';
  gw.registry = Array.isArray(registry) ? registry : [];
  const target = gw.profiles.includes(gw.activeProfile) ? gw.activeProfile : gw.profiles[0];
  fillProfileList(target);
  if (target !== undefined) await loadProfile(target);
}

export async function loadProfile(name) {
  // Cleared before the read, so a failed read cannot carry the previous profile's custom rules
  // into the next save.
  gw.customRules = null;
  let p;
  try {
    p = await invoke('gateway_read_profile', {name});
  } catch (err) {
    toast(errText(err));
    return;
  }
  p = p && typeof p === 'object' ? p : {};
  gw.customRules = p.custom_rules ?? null;
  drawRules(Array.isArray(p.rules) ? p.rules : []);
  const routes = p.routes && typeof p.routes === 'object' ? p.routes : {};
  for (const [id, key] of [
           ['gw-route-default', 'default'], ['gw-route-pii', 'contains_pii'],
           ['gw-route-critical', 'critical']]) {
    const input = $(id);
    if (input) input.value = routes[key] ?? '';
  }
}

function drawRules(rules) {
  const list = $('gw-rules-list');
  if (!list) return;
  list.replaceChildren();
  if (rules.length === 0) {
    list.append(el('p', 'muted gw-rules-empty', t('gateway.policy.empty')));
    return;
  }
  for (const r of rules) list.append(ruleRow(r));
}

function ruleRow(rule) {
  const row = el('div', 'gw-rule');
  const type = el('select', 'gw-rule-type');
  const ids = ruleTypeOptions(gw.registry, rule ? rule.type : undefined);
  for (const id of ids) type.append(option(id, typeName(id)));
  if (rule && rule.type) type.value = String(rule.type);
  const contains = el('input', 'gw-rule-contains');
  contains.type = 'text';
  contains.value = rule && rule.contains ? String(rule.contains) : '';
  const action = el('select', 'gw-rule-action');
  for (const a of RULE_ACTIONS) action.append(option(a, t('gateway.policy.action.' + a)));
  action.value = rule && RULE_ACTIONS.includes(rule.action) ? rule.action : 'tokenize';
  const remove = el('button', 'btn icon gw-rule-remove', '×');
  remove.type = 'button';
  remove.setAttribute('aria-label', t('gateway.policy.remove_rule'));
  remove.setAttribute('data-tooltip', t('gateway.policy.remove_rule'));
  remove.addEventListener('click', () => row.remove());
  row.append(type, contains, action, remove);
  return row;
}

function addRuleRow() {
  const list = $('gw-rules-list');
  if (!list) return;
  if (list.querySelectorAll('.gw-rule').length === 0) list.replaceChildren();
  list.append(ruleRow(null));
}

// The profile as the form holds it, with the kept custom rules written back unchanged.
export function profileFromForm(name) {
  const rules = [];
  for (const row of $('gw-rules-list')?.querySelectorAll('.gw-rule') || []) {
    rules.push({
      type: row.querySelector('.gw-rule-type').value,
      contains: row.querySelector('.gw-rule-contains').value,
      action: row.querySelector('.gw-rule-action').value,
    });
  }
  return {
    name,
    rules,
    custom_rules: gw.customRules,
    routes: {
      default: $('gw-route-default')?.value ?? '',
      contains_pii: $('gw-route-pii')?.value ?? '',
      critical: $('gw-route-critical')?.value ?? '',
    },
  };
}

export async function savePolicy() {
  const name = selectedProfile();
  if (!name) {
    setError('gw-policy-error', t('gateway.policy.need_rule_type'));
    return;
  }
  const p = profileFromForm(name);
  setError('gw-policy-error', '');
  try {
    await invoke('gateway_write_profile', {name, p});
  } catch (err) {
    setError('gw-policy-error', errText(err));
    return;
  }
  toast(t('gateway.policy.saved'));
}

async function setActiveProfile() {
  const name = selectedProfile();
  if (!name) return;
  try {
    await invoke('gateway_set_profile', {name});
  } catch (err) {
    toast(errText(err));
    return;
  }
  toast(t('gateway.policy.set_active_done', {name}));
  await loadPolicy();
}

function drawPolicy() {
  if (gw.profiles.length === 0) return loadPolicy();
  fillProfileList();
  relabelRules();
  return undefined;
}

// The rows keep what the user chose and typed; only their option labels follow the language.
function relabelRules() {
  for (const o of $('gw-rules-list')?.querySelectorAll('.gw-rule-type option') || [])
    o.textContent = typeName(o.value);
  for (const o of $('gw-rules-list')?.querySelectorAll('.gw-rule-action option') || [])
    o.textContent = actionName(o.value);
}

// ---- Providers ----

export async function loadProviders() {
  let list = [];
  try {
    list = await invoke('gateway_providers');
  } catch {
    list = [];
  }
  gw.providers = Array.isArray(list) ? list : [];
  drawProviders();
}

function drawProviders() {
  const box = $('gw-providers-list');
  if (!box) return;
  box.replaceChildren();
  if (gw.providers.length === 0) {
    box.append(el('p', 'muted gw-providers-empty', t('gateway.providers.empty')));
    return;
  }
  for (const p of gw.providers) box.append(providerCard(p));
}

function providerCard(p) {
  const card = el('div', 'gw-provider');
  const name = String(p.name ?? '');
  const head = el('div', 'gw-provider-head');
  head.append(el('span', 'gw-provider-title', name));
  if (p.enabled) head.append(el('span', 'badge is-accent', t('gateway.providers.enabled')));
  card.append(head);
  const where = [p.adapter, p.base_url, p.model].filter((x) => x).map(String).join(' · ');
  card.append(el('div', 'muted gw-provider-line', where));
  if (p.auth_style)
    card.append(
        el('div', 'muted gw-provider-auth',
           t('gateway.providers.auth_style') + ': ' + String(p.auth_style)));
  card.append(el('div', 'muted', t('gateway.providers.priority') + ': ' + String(num(p.priority))));
  const actions = el('div', 'gw-provider-actions');
  const edit = el('button', 'btn gw-provider-edit', t('gateway.providers.edit'));
  edit.type = 'button';
  edit.addEventListener('click', () => openProviderForm(p));
  const del = el('button', 'btn danger gw-provider-delete', t('gateway.providers.delete'));
  del.type = 'button';
  armDelete(del, async () => {
    try {
      await invoke('gateway_delete_provider', {name});
    } catch (err) {
      toast(errText(err));
      return;
    }
    toast(t('gateway.providers.deleted', {name}));
    await loadProviders();
  });
  actions.append(edit, del);
  card.append(actions);
  return card;
}

function armDelete(btn, onFire) {
  let timer = 0;
  const disarm = () => {
    clearTimeout(timer);
    timer = 0;
    btn.classList.remove('armed');
    btn.textContent = t('gateway.providers.delete');
  };
  btn.addEventListener('click', () => {
    if (timer) {
      disarm();
      return onFire();
    }
    btn.classList.add('armed');
    btn.textContent = t('gateway.providers.delete_arm');
    timer = setTimeout(disarm, TIMERS.confirmDisarm);
    return undefined;
  });
}

// A fixed option list plus the stored value when the list lacks it, so that saving never rewrites
// a value the back end accepts but the form does not offer.
function fillWithStored(select, stored) {
  if (!select) return;
  for (const extra of select.querySelectorAll('.gw-extra-option')) extra.remove();
  const value = String(stored ?? '');
  if (![...select.options].some((o) => o.value === value)) {
    const o = option(value, value);
    o.className = 'gw-extra-option';
    select.append(o);
  }
  select.value = value;
}

export function openProviderForm(p) {
  gw.editing = p ? String(p.name ?? '') : null;
  const title = $('gw-provider-form-title');
  if (title) {
    if (p) {
      title.removeAttribute('data-i18n');
      title.textContent = gw.editing;
    } else {
      title.setAttribute('data-i18n', 'gateway.providers.new');
      title.textContent = t('gateway.providers.new');
    }
  }
  const name = $('gw-provider-name');
  if (name) {
    name.value = p ? gw.editing : '';
    name.disabled = !!p;
  }
  fillWithStored($('gw-provider-adapter'), p ? p.adapter || 'openai' : 'openai');
  fillWithStored($('gw-provider-auth-style'), p ? p.auth_style || '' : '');
  const set = (id, v) => {
    const n = $(id);
    if (n) n.value = v;
  };
  set('gw-provider-base', p ? String(p.base_url ?? '') : '');
  set('gw-provider-model', p ? String(p.model ?? '') : '');
  set('gw-provider-priority', String(p ? num(p.priority) : 0));
  set('gw-provider-key', '');
  const enabled = $('gw-provider-enabled');
  if (enabled) enabled.checked = p ? !!p.enabled : true;
  setError('gw-provider-error', '');
  const form = $('gw-provider-form');
  if (form) form.hidden = false;
}

function closeProviderForm() {
  const form = $('gw-provider-form');
  if (form) form.hidden = true;
  setError('gw-provider-error', '');
  const key = $('gw-provider-key');
  if (key) key.value = '';
  gw.editing = null;
}

export async function saveProvider() {
  const name = String($('gw-provider-name')?.value ?? '').trim();
  if (!name) {
    setError('gw-provider-error', t('gateway.providers.need_name'));
    return;
  }
  const priority = Number.parseInt($('gw-provider-priority')?.value ?? '', 10);
  const p = {
    name,
    adapter: $('gw-provider-adapter')?.value ?? '',
    base_url: String($('gw-provider-base')?.value ?? '').trim(),
    model: String($('gw-provider-model')?.value ?? '').trim(),
    enabled: !!$('gw-provider-enabled')?.checked,
    priority: Number.isNaN(priority) ? 0 : priority,
  };
  const style = $('gw-provider-auth-style')?.value ?? '';
  const key = $('gw-provider-key')?.value ?? '';
  try {
    // One call: one store, one vault write and one audit row per save. The style is always sent
    // (empty goes back to the adapter's default); an empty key keeps the stored one.
    await invoke('gateway_save_provider', {p, style, key});
  } catch (err) {
    setError('gw-provider-error', errText(err));
    return;
  }
  closeProviderForm();
  toast(t('gateway.providers.saved'));
  await loadProviders();
}

// ---- Audit ----

export function auditKindLabel(kind) {
  return AUDIT_KINDS.includes(kind) ? t('gateway.audit.kind.' + kind) : String(kind ?? '');
}

export function auditRows(list, filter) {
  return (Array.isArray(list) ? list : []).filter((a) => !filter || a.kind === filter);
}

export async function loadAudit() {
  let list = [];
  try {
    list = await invoke('gateway_audit_log', {limit: AUDIT_LIMIT});
  } catch {
    list = [];
  }
  gw.audit = Array.isArray(list) ? list : [];
  drawAudit();
}

export function drawAudit() {
  gw.auditFilter = $('gw-audit-filter')?.value || '';
  const rows = auditRows(gw.audit, gw.auditFilter);
  const body = $('gw-audit-body');
  const table = $('gw-audit-table');
  const empty = $('gw-audit-empty');
  if (body) body.replaceChildren();
  if (empty) empty.hidden = rows.length > 0;
  if (table) table.hidden = rows.length === 0;
  if (!body) return;
  for (const a of rows) {
    const tr = el('tr');
    tr.append(cell(localTime(a.at)), cell(auditKindLabel(a.kind)), cell(a.detail));
    body.append(tr);
  }
}

// ---- Pairing ----

export function drawPairing() {
  const input = $('gw-pair-extension');
  if (!input) return;
  if (gw.pairTyped === null) gw.pairTyped = input.value !== '';
  if (!gw.pairTyped) input.value = EXTENSION_IDS[$('gw-pair-browser')?.value] || '';
}

export async function pair() {
  const browser = $('gw-pair-browser')?.value || '';
  const extensionID = String($('gw-pair-extension')?.value ?? '').trim();
  if (!browser) {
    setText('gw-pair-status', t('gateway.pair.need_browser'));
    return;
  }
  if (!extensionID) {
    setText('gw-pair-status', t('gateway.pair.need_extension'));
    return;
  }
  setText('gw-pair-status', '');
  try {
    await invoke('gateway_pair', {browser, extensionID});
  } catch (err) {
    setText('gw-pair-status', errText(err));
    return;
  }
  setText('gw-pair-status', t('gateway.pair.success'));
}

// ---- Binding ----

let pollTimer = 0;

export function bindGatewayScreen() {
  hooks.enterGatewayModule = enterGatewayModule;
  for (const pill of globalThis.document.querySelectorAll('[data-gw-panel]'))
    pill.addEventListener('click', () => selectPanel(pill.getAttribute('data-gw-panel')));
  on('gw-start-btn', 'click', () => startOrStop('gw-start-btn', 'gateway_start'));
  on('gw-stop-btn', 'click', () => startOrStop('gw-stop-btn', 'gateway_stop'));
  on('gw-threat-update', 'click', updateThreat);
  on('gw-limits-save', 'click', saveLimits);
  on('gw-show-token', 'click', showToken);
  on('gw-policy-select', 'change', () => {
    const name = selectedProfile();
    if (name) loadProfile(name);
  });
  on('gw-policy-set-active', 'click', setActiveProfile);
  on('gw-rule-add', 'click', addRuleRow);
  on('gw-policy-save', 'click', savePolicy);
  on('gw-provider-add', 'click', () => openProviderForm(null));
  on('gw-provider-save', 'click', saveProvider);
  on('gw-provider-cancel', 'click', closeProviderForm);
  on('gw-provider-form', 'submit', (ev) => {
    ev.preventDefault();
    saveProvider();
  });
  on('gw-audit-filter', 'change', drawAudit);
  on('gw-pair-browser', 'change', drawPairing);
  on('gw-pair-extension', 'input', () => {
    gw.pairTyped = true;
  });
  on('gw-pair-generate', 'click', pair);
  onEvent('gateway:status', () => (isCurrent() ? drawStatus() : undefined));
  onEvent('gateway:audit', () => (isCurrent() ? loadAudit() : undefined));
  globalThis.document.addEventListener('i18n:changed', () => {
    if (isCurrent()) drawPanel(gw.panel);
  });
  clearInterval(pollTimer);
  pollTimer = setInterval(pollTick, POLL_MS);
}
