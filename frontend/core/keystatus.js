// The open vault's secret-key status as last read from the back end, shared by the sign-in screens,
// the join screen and the key windows. It lives apart from them so that none of those screens has
// to import another just to forget it. Single script thread.

// Cached key status of the open vault; forgotten whenever another vault may be open.
export let keyStatus = null;
export function setKeyStatus(value) { keyStatus = value ?? null; }
