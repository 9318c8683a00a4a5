// Session: sign-in and sign-out, the signed-in user, and the native callbacks about them.

async function isSignedIn() {
  try {
    const auth = await invoke('get_auth_state');
    return !!auth && auth.authenticated === true;
  } catch (_) {
    return false;
  }
}

function handleSignIn() {
  invoke('open_auth_window').catch(logFailure('open_auth_window'));
}

async function signOutHere() {
  try {
    await invoke('sign_out');
  } catch (_) {
    // signed out here all the same
  }
  isAuthenticated = false;
  userName = null;
}

async function handleSignOut() {
  await signOutHere();
  settingsDropdownOpen = false;
  render();
}

async function __onAuthSuccess() {
  isAuthenticated = true;
  await fetchMe();
  if (state === 'needs-auth') {
    continueAfterSignIn();
  } else {
    // A sign-in that arrives during a recording (a deep link), or while the bar of a recording
    // that ended by itself offers it, leaves that bar up.
    if (!isRecordingState() && state !== 'ended') showBar('idle');
    render();
  }
}

// The sign-in bar goes on with what led to it, and publishes only a recording of its own that is
// not published yet. The native side's last recording may be an earlier one, published already
// and still uploading (its 401 may be what brought this bar): after a failed stop or during a
// discard there is nothing to publish, and a stop still running finishes first.
function continueAfterSignIn() {
  const flow = barFlow;
  if (pendingUploadFile || (flow && flow.kind === 'file')) {
    pendingUploadFile = false;
    handleUpload(); // the file chooser again
  } else if (flow && flow.kind === 'stop' && flow.stopping) {
    showBar('uploading', 'Finalizing...'); // the stop's flow goes on from here
    render();
  } else if (flow && flow.kind === 'stop' && flow.stopped) {
    startUpload(flow);
  } else {
    if (flow && !flow.busy) barFlow = null;
    showBar('idle');
    recordingStartTime = null;
    restartMicMonitor();
    render();
  }
}

async function __onAuthExpired() {
  await signOutHere();
  if (state === 'uploading') showBar('needs-auth');
  render();
}

// Asks the service who is signed in. Callers draw afterwards.
async function fetchMe() {
  let auth = null;
  try {
    auth = await invoke('get_auth_state');
  } catch (_) {
    auth = null;
  }
  if (!auth || auth.authenticated !== true) {
    isAuthenticated = false;
    userName = null;
    return;
  }
  try {
    const apiBase = await invoke('get_api_url');
    // The token goes to the service only: a redirect anywhere is not followed and fails.
    const res = await fetch(apiBase + '/api/me', {
      headers: { 'X-Api-Token': auth.token || '' },
      redirect: 'error',
    });
    if (res.status === 401) {
      __onAuthExpired();
      return;
    }
    if (!res.ok) return;
    const body = await res.json();
    if (body && body.success === true && body.data) {
      isAuthenticated = true;
      userName = firstText(body.data.name, body.data.email);
    }
  } catch (err) {
    logLine('fetchMe error: ' + errMsg(err));
  }
}

function firstText(...values) {
  return values.find((v) => typeof v === 'string' && v !== '') ?? null;
}

// Microphone level from the level monitor: rises at once, falls smoothly.
let smoothLevel = 0;

function __onMicLevel(level) {
  if (level > smoothLevel) {
    smoothLevel = level;
  } else {
    smoothLevel = 0.85 * smoothLevel + 0.15 * level;
  }
  micLevel = smoothLevel;
  const fill = document.getElementById('micLevelFill');
  if (fill) fill.style.width = smoothLevel * 100 + '%';
}
