// Page state of the toolbar. Every handler changes these globals and then calls render().

let state = 'idle'; // "idle", "recording", "paused", "uploading" or "needs-auth"

// Source
let sourceType = null; // null, "screen", "window" or "area"
let selectedWindowName = '';
let selectedDisplayId = null; // a number
let selectedDisplayName = '';
let displays = []; // [{id: "<decimal>", name, resolution}]

// Microphone, system audio, camera
let micEnabled = true;
let selectedMicId = null;
let selectedMicName = null;
let audioDevices = []; // [{id, name, isDefault}], ends with the "none" entry
let micLevel = 0;
let systemAudioEnabled = true;
let webcamEnabled = false;
let selectedCameraId = null;
let selectedCameraName = null;
let cameras = [];
let cameraAccessGranted = false;
let screenAccessGranted = false;

// Dropdowns
let micDropdownOpen = false;
let displayDropdownOpen = false;
let cameraDropdownOpen = false;
let settingsDropdownOpen = false;

// Recording and publishing
let recordingStartTime = null; // ms
let timerInterval = null;
let uploadPercent = 0;
let uploadStage = '';
let uploadError = false;
let pendingUploadFile = false;

// Session
let isAuthenticated = false;
let userName = null;

function resetSourceSelection() {
  sourceType = null;
  selectedDisplayId = null;
  selectedWindowName = '';
  selectedDisplayName = '';
}

function closeAllDropdowns() {
  micDropdownOpen = false;
  displayDropdownOpen = false;
  cameraDropdownOpen = false;
  settingsDropdownOpen = false;
}

function stopTimer() {
  clearInterval(timerInterval);
  timerInterval = null;
}

// --- small helpers shared by the flows ---

// The text of a rejected command: the bridge rejects with the error string itself.
function errMsg(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Error text for the progress bar: no leading "Error:" (and the blanks after it), at most `max`
// characters.
function shownError(err, max) {
  const text = errMsg(err).replace(/^Error:\s*/, '');
  return max === undefined ? text : cutText(text, max);
}

function cutText(text, max) {
  const chars = Array.from(text);
  return chars.length > max ? chars.slice(0, max).join('') : text;
}

// A line for the program's log (it shows there behind "[JS] ").
function logLine(msg) {
  invoke('js_log', { msg: String(msg) }).catch(() => {});
}

function asList(value) {
  return Array.isArray(value) ? value : [];
}

function asId(value) {
  return parseInt(value, 10);
}
