// Publishing: the stopped recording, a picked video file, and the progress bar.

async function startUpload() {
  showProgress('Preparing...');
  uploadError = false;
  render();
  try {
    await invoke('upload_and_open_studio');
  } catch (err) {
    console.error('Upload failed:', err);
    showUploadError(shownError(err, 120));
    return;
  }
  published();
}

// The studio has opened and the upload runs in the background: the toolbar is free again.
function published() {
  state = 'idle';
  uploadError = false;
  recordingStartTime = null;
  resetSourceSelection();
  restartMicMonitor();
  render();
}

// The failure stays in the bar until the user discards. The state is left alone: a session that
// expired meanwhile has already moved the page to the sign-in bar.
function showUploadError(text) {
  uploadError = true;
  uploadStage = text;
  uploadPercent = 0;
  render();
}

async function handleUpload() {
  if (!(await isSignedIn())) {
    pendingUploadFile = true;
    state = 'needs-auth';
    render();
    return;
  }
  closeAllDropdowns();
  showProgress('Selecting file...');
  uploadError = false;
  render();
  try {
    await invoke('pick_and_upload_video');
  } catch (err) {
    const text = shownError(err);
    if (text === 'cancelled') {
      state = 'idle'; // the file chooser was closed
      render();
      return;
    }
    showUploadError(cutText(text, 120));
    return;
  }
  published();
}

async function handleDiscardAfterStop() {
  try {
    await invoke('discard_recording');
  } catch (_) {
    // nothing left to discard
  }
  state = 'idle';
  pendingUploadFile = false;
  uploadError = false;
  uploadStage = '';
  uploadPercent = 0;
  recordingStartTime = null;
  resetSourceSelection();
  displayDropdownOpen = false;
  invoke('hide_overlay').catch(() => {});
  restartMicMonitor();
  render();
}

// Progress of a background upload. It shows only while the bar is up for a later step.
function onUploadProgress(event) {
  const payload = (event && event.payload) || {};
  uploadPercent = payload.percent;
  uploadStage = payload.stage;
  if (state === 'uploading') render();
}
