// Publishing: the stopped recording, a picked video file, and the progress bar.

// Publishes the native side's last stopped recording for the flow whose bar is up.
async function startUpload(flow = barFlow || beginFlow('stop')) {
  showBar('uploading', 'Preparing...');
  render();
  flow.busy = true;
  flow.closed = false;
  try {
    await invoke('upload_and_open_studio');
  } catch (err) {
    console.error('Upload failed:', err);
    logLine('Upload failed: ' + shownError(err));
    flow.busy = false;
    showFailure(flow, shownError(err));
    return;
  }
  flow.busy = false;
  published(flow);
}

// The studio has opened and the upload runs in the background: the toolbar is free again.
// A bar the user closed meanwhile leaves the toolbar as it is now: a source chosen since stays.
function published(flow) {
  if (!showsFlow(flow)) return;
  barFlow = null;
  if (flow.closed) return;
  showBar('idle');
  recordingStartTime = null;
  resetSourceSelection();
  restartMicMonitor();
  render();
}

// The failure stays in the bar until the user discards or closes it: its first 120 characters
// on the bar's line, the whole text a click away. A session that expired meanwhile has already
// moved the page to the sign-in bar, which stays.
function showFailure(flow, text) {
  if (!showsFlow(flow) || state === 'needs-auth') return;
  flow.closed = false;
  showBar('uploading', cutText(text, 120));
  barDetail = text;
  uploadError = true;
  barShowsError = true;
  render();
}

async function handleUpload() {
  const flow = beginFlow('file');
  if (!(await isSignedIn())) {
    if (!showsFlow(flow)) return;
    pendingUploadFile = true;
    showBar('needs-auth');
    render();
    return;
  }
  if (!showsFlow(flow)) return;
  closeAllDropdowns();
  showBar('uploading', 'Selecting file...');
  render();
  flow.busy = true;
  try {
    await invoke('pick_and_upload_video');
  } catch (err) {
    flow.busy = false;
    const text = shownError(err);
    if (text === 'cancelled') {
      // The file chooser was closed.
      if (!showsFlow(flow)) return;
      barFlow = null;
      if (flow.closed) return;
      showBar('idle');
      render();
      return;
    }
    logLine('Upload failed: ' + text);
    showFailure(flow, text);
    return;
  }
  flow.busy = false;
  published(flow);
}

// The Discard buttons of the "uploading", "needs-auth" and "ended" bars. What they delete depends
// on the bar's flow: the recording its stop produced, never an earlier one.
async function handleDiscardAfterStop() {
  const flow = barFlow;
  if (flow && flow.ended) return; // already closing, waiting for the stop
  if (flow && flow.busy) flow.closed = true;
  if (flow && !flow.busy) {
    flow.ended = true;
    // While the stop runs the last recording is still the one before: wait for this one.
    const stopped = flow.stopping ? await flow.stopping : flow.stopped;
    if (stopped) {
      try {
        await invoke('discard_recording');
      } catch (_) {
        // nothing left to discard
      }
    }
    if (barFlow !== flow) return;
    barFlow = null;
  }
  // A command still running (publishing, picking, discarding) goes on: it keeps its files and
  // shows its result when it ends.
  backToIdle();
}

// The close buttons of the compact bars: the bar goes, the recording stays where it is (the log
// names it) and only Discard deletes. During "Finalizing..." the stop goes on and what it keeps
// stays too; a command still running (publishing, picking, discarding) goes on and shows its
// result when it ends.
function handleCloseBar() {
  const flow = barFlow;
  if (flow && flow.busy) {
    flow.closed = true;
  } else if (flow) {
    flow.ended = true;
    barFlow = null;
    if (!flow.stopping && flow.stopped) logKept(flow.recording);
  }
  backToIdle();
}

function backToIdle() {
  showBar('idle');
  pendingUploadFile = false;
  recordingStartTime = null;
  resetSourceSelection();
  displayDropdownOpen = false;
  invoke('hide_overlay').catch(() => {});
  restartMicMonitor();
  render();
}

// Progress of a background upload. It shows only while the bar is up for a later step, and
// never over a failure.
function onUploadProgress(event) {
  if (state === 'uploading' && barShowsError) return;
  const payload = (event && event.payload) || {};
  uploadPercent = payload.percent;
  uploadStage = payload.stage;
  if (state === 'uploading') render();
}
