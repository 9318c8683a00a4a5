// Page state of the toolbar. Every handler changes these globals and then calls render().

let state = 'idle'; // "idle", "recording", "paused", "uploading", "needs-auth" or "ended"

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
// The bar shows a failure: a publish's or a pick's (uploadError), or a stop's in the ordinary
// colour. Progress events leave such a bar alone.
let barShowsError = false;
// Bumped by every new bar, so that a timer started for one bar never ends a later one.
let barSeq = 0;
// The flow the compact bars belong to (see beginFlow).
let barFlow = null;

// A recording that ended without the user's stop, or whose helper finished it after a fault:
// why, and the files kept (the stop's answer) or null.
let endedReason = '';
let endedRecording = null;
// Losses the running recording goes on without ("The microphone was disconnected..."), and
// whether their notice is open under the recording bar.
let recordingWarnings = [];
let warningsOpen = false;
// The whole text of the bar's message (the line may be cut), and whether it is open under the
// bar.
let barDetail = '';
let detailOpen = false;
// The panel was grown for a notice or a message under a compact bar.
let panelGrown = false;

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

// A new bar: no error, stage or progress is carried over from an earlier one.
function showBar(newState, stage = '') {
  state = newState;
  uploadStage = stage;
  uploadPercent = 0;
  uploadError = false;
  barShowsError = false;
  barDetail = '';
  detailOpen = false;
  barSeq += 1;
}

// What the user started from the bar that is up: stopping and publishing a recording ("stop"),
// picking and publishing a file ("file"), or discarding while recording ("discard"). The close
// button acts on the flow, not on whatever recording the native side last stopped:
//   stopping  the pending stop (resolves to whether it succeeded), while "Finalizing..."
//   stopped   the stop succeeded: the native side's last recording is this flow's
//   recording the files it kept (the stop's answer), named in the log when the bar is closed
//   fault     why the recording ended early, when the native side said so during the stop
//   busy      a command runs (publishing, picking, discarding) that must not lose its files
//   closed    the user closed the bar while its command ran: the command's success leaves the
//             toolbar (and what the user has chosen on it since) alone
//   ended     closed for good; the flow's later steps do nothing
function beginFlow(kind) {
  barFlow = {
    kind, stopping: null, stopped: false, recording: null, fault: null, busy: false, closed: false, ended: false,
  };
  pendingUploadFile = false;
  return barFlow;
}

// Whether a flow's result may still be shown: its bar (or, after the user closed a bar whose
// command ran on, the idle bar) is up and no recording has started since.
function showsFlow(flow) {
  return barFlow === flow && !flow.ended && !isRecordingState();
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

// Failure handler for a call nothing waits for: the page's own console, not the program's log.
function logFailure(cmd, log = console.error) {
  return (err) => log(cmd + ' failed:', err);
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
