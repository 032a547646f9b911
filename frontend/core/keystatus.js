// The open vault's secret-key status as last read from the back end, and what the key screen shows
// (its mode and the flags of a finished move to the secret key), shared by the sign-in screens, the
// join screen and the key windows. It lives apart from them so that none of those screens has
// to import another just to forget it. Single script thread.

// Cached key status of the open vault; forgotten whenever another vault may be open.
export let keyStatus = null;
export function setKeyStatus(value) { keyStatus = value ?? null; }

// The key screen's mode ('create', 'migrate' or 'review') and, after a move to the secret key, the
// flags its note is drawn from again in another language (never the key itself).
export let keyScreenMode = 'create';
export function setKeyScreenMode(value) { keyScreenMode = value; }
export let migrateFlags = null;
export function setMigrateFlags(value) { migrateFlags = value ?? null; }
