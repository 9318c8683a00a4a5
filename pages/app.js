// Bridge to the native side, panel sizing and dragging, page-wide listeners, start-up.

const { invoke, listen } = window.mavuShell;

const PANEL_DEFAULT_H = 62; // full bar, no dropdown open
const PANEL_COMPACT_W = 260; // while recording
const PANEL_COMPACT_H = 56;

// Extra panel height for an open device or display list; an empty list is sized as two entries.
function dropdownListHeight(n) {
  return (n || 2) * 36 + 8 + 12 + 6;
}

// The panel takes the full bar's drawn width and the given height, measured on the next frame so
// that the width is the one just drawn.
function autoResizePanel(extraH = 0) {
  requestAnimationFrame(() => {
    const bar = document.querySelector('.toolbar');
    if (!bar) return;
    const width = Math.ceil(bar.getBoundingClientRect().width) + 2;
    invoke('resize_panel', { width, height: PANEL_DEFAULT_H + extraH }).catch(() => {});
  });
}

// --- dragging the panel by the full bar ---

let isDragging = false;
let dragStartX = 0;
let dragStartY = 0;
let panelStartX = 0;
let panelStartY = 0;
// The press whose position request is under way; a release clears it, so a press released
// before the answer comes starts no drag.
let pendingDragPress = null;

const NOT_A_DRAG_HANDLE = 'button, input, select, textarea, a, .mic-group';

function setupDrag() {
  const bar = document.querySelector('.toolbar');
  if (bar) bar.addEventListener('pointerdown', startDrag);
}

async function startDrag(e) {
  if (e.buttons !== 1 || e.target.closest(NOT_A_DRAG_HANDLE)) return;
  e.preventDefault();
  const press = {};
  pendingDragPress = press;
  let pos;
  try {
    pos = await invoke('get_panel_position');
  } catch (err) {
    console.error('get_panel_position failed:', err);
    return;
  }
  if (pendingDragPress !== press) return;
  pendingDragPress = null;
  [panelStartX, panelStartY] = pos;
  dragStartX = e.screenX;
  dragStartY = e.screenY;
  isDragging = true;
}

document.addEventListener('pointermove', (e) => {
  if (!isDragging) return;
  const dx = e.screenX - dragStartX;
  const dy = e.screenY - dragStartY;
  // The panel's y counts upwards from the bottom of the screen, the pointer's downwards.
  // Fails on every move while there is no panel: a warning, not an error.
  invoke('move_panel', { x: panelStartX + dx, y: panelStartY - dy }).catch(logFailure('move_panel', console.warn));
});

document.addEventListener('pointerup', () => {
  isDragging = false;
  pendingDragPress = null;
});

// --- clicks elsewhere close the open dropdowns ---

document.addEventListener('click', (e) => {
  const target = e.target instanceof Element ? e.target : document.body;
  let closed = false;
  if (micDropdownOpen && !target.closest('.mic-group')) {
    micDropdownOpen = false;
    closed = true;
  }
  if (displayDropdownOpen && !target.closest('.btn-source')) {
    displayDropdownOpen = false;
    closed = true;
  }
  if (cameraDropdownOpen && !target.closest('.camera-group')) {
    cameraDropdownOpen = false;
    closed = true;
  }
  if (settingsDropdownOpen && !target.closest('.settings-group, .settings-dropdown, select')) {
    settingsDropdownOpen = false;
    closed = true;
  }
  if (closed) {
    autoResizePanel();
    render();
  }
});

// A press anywhere outside the toolbar's window closes the open lists, as a click on the toolbar
// itself does. The desktop tells of it: the toolbar never has the focus, so the page sees no blur.
listen('toolbar-press-outside', () => {
  if (!micDropdownOpen && !displayDropdownOpen && !cameraDropdownOpen && !settingsDropdownOpen) return;
  closeAllDropdowns();
  autoResizePanel();
  render();
}).catch(logFailure('listen toolbar-press-outside'));

listen('upload-progress', onUploadProgress).catch(logFailure('listen upload-progress'));

function handleQuit() {
  invoke('quit_app').catch(logFailure('quit_app'));
}

async function init() {
  state = 'idle';
  isAuthenticated = await isSignedIn();
  invoke('request_screen_access').then((granted) => {
    screenAccessGranted = granted === true;
    logLine('screen access granted: ' + screenAccessGranted);
  }).catch(() => {});
  try {
    audioDevices = asList(await invoke('get_audio_devices'));
    const mic = audioDevices.find((d) => d.isDefault === true && d.id !== 'none');
    if (mic) {
      selectedMicId = mic.id;
      selectedMicName = mic.name;
      micEnabled = true;
      invoke('select_mic', { id: mic.id, name: mic.name }).catch(logFailure('select_mic'));
      invoke('request_mic_access').catch(() => {});
      invoke('start_mic_monitor', { deviceId: mic.id }).catch(() => {});
    }
  } catch (_) {
    // no microphone chosen
  }
  invoke('set_toolbar_sharing', { visible: !hideInScreenshares }).catch(() => {});
  render();
  if (isAuthenticated) {
    await fetchMe();
    render();
  }
}

init();
