// Start-up of both windows: the page itself, then each screen module binds into the core's hooks,
// then the first screen is chosen. It is the page's entry script and nothing imports it, so the
// screens can import the core without the core ever importing them back.

// The hand-over opens the key windows and, from their error window, the sync window in both
// windows; loading them fills in their hooks.
import '../screens/keywin/keywin.js';
import '../screens/sync/syncwin.js';

import {bindAuthScreens} from '../screens/auth/auth.js';
import {bindHandover} from '../screens/handover/handover.js';
import {bindJoinScreen} from '../screens/join/join.js';

import {boot, startPage, VIEW} from './app.js';
import {bindOverlays} from './keys.js';

// One screen that fails to bind must not keep the others or the first screen from coming up.
async function bindSafely(bind) {
  try {
    await bind();
  } catch (err) {
    console.error(err);
  }
}

startPage();
await bindSafely(bindAuthScreens);
await bindSafely(bindJoinScreen);
// Only the main window loads the modules and their screens.
if (VIEW !== 'auth') await bindSafely(async () => (await import('./main.js')).bindMainWindow());
// The hand-over panel stands on both windows' hooks, so it binds after them.
await bindSafely(bindHandover);
// Settings, the command palette, the clipboard overlay and the window keys.
await bindSafely(bindOverlays);
boot();
