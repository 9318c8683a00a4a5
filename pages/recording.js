// Source choice, permissions and the recording controls.

function overlayCountdown() {
  return countdownSecs || null; // 0 (or an unreadable stored value) means no countdown
}

async function ensureScreenAccess() {
  if (screenAccessGranted) return true;
  try {
    const perms = await invoke('check_permissions');
    if (perms && perms.screen === 'authorized') {
      screenAccessGranted = true;
      return true;
    }
    screenAccessGranted = (await invoke('request_screen_access')) === true;
    return screenAccessGranted;
  } catch (err) {
    logLine('ensureScreenAccess error: ' + errMsg(err));
    return false;
  }
}

// Without screen permission the source stays chosen but no overlay opens.
async function screenAccessOrLog(deniedLine) {
  if (await ensureScreenAccess()) return true;
  logLine(deniedLine);
  render();
  return false;
}

async function openOverlay(args) {
  try {
    await invoke('show_overlay', args);
    logLine('show_overlay returned OK');
  } catch (err) {
    logLine('show_overlay FAILED: ' + errMsg(err));
  }
}

function displayLabel(d) {
  return d.name || d.resolution;
}

function windowLabel(w) {
  return w.title ? w.app + ': ' + w.title : w.app;
}

async function setSource(type) {
  logLine('setSource called: type=' + type + ' displays=' + displays.length +
    ' selectedDisplayId=' + selectedDisplayId);
  try {
    await invoke('hide_overlay');
  } catch (err) {
    logLine('hide_overlay error: ' + errMsg(err));
  }
  if (type === 'screen') await chooseDisplaySource();
  else if (type === 'window') await chooseWindowSource();
  else if (type === 'area') await chooseAreaSource();
}

async function chooseDisplaySource() {
  sourceType = 'screen';
  selectedWindowName = '';
  if (!(await screenAccessOrLog('Screen capture permission denied, not showing overlay'))) return;
  try {
    displays = asList(await invoke('list_displays'));
    logLine('list_displays: count=' + displays.length + ' ids=' + displays.map((d) => d.id).join(','));
  } catch (err) {
    logLine('list_displays error: ' + errMsg(err));
    displays = [];
  }
  if (displays.length > 1 && selectedDisplayId === null) {
    logLine('Multiple displays, opening picker. count=' + displays.length);
    displayDropdownOpen = true;
    render();
    return; // selectDisplay() goes on from the list
  }
  const chosen = displays.find((d) => asId(d.id) === selectedDisplayId) || displays[0];
  if (chosen) {
    selectedDisplayId = asId(chosen.id);
    selectedDisplayName = displayLabel(chosen);
  } else {
    selectedDisplayId = null;
    selectedDisplayName = 'Full Screen';
  }
  const countdown = overlayCountdown();
  logLine('calling show_overlay: mode=display displayId=' + selectedDisplayId + ' label=' + selectedDisplayName +
    ' countdown=' + countdown);
  await openOverlay({ mode: 'display', label: selectedDisplayName, displayId: selectedDisplayId, countdown });
  render();
}

async function chooseWindowSource() {
  sourceType = 'window';
  if (!(await screenAccessOrLog('Screen capture permission denied for window mode'))) return;
  let overlayLabel = 'Detecting...';
  try {
    const w = await invoke('get_frontmost_window');
    selectedWindowName = windowLabel(w);
    overlayLabel = selectedWindowName;
  } catch (err) {
    logLine('get_frontmost_window error: ' + errMsg(err));
    selectedWindowName = 'No window';
  }
  logLine('calling show_overlay: mode=window label=' + overlayLabel);
  await openOverlay({ mode: 'window', label: overlayLabel, displayId: null, countdown: overlayCountdown() });
  render();
}

async function chooseAreaSource() {
  sourceType = 'area';
  selectedWindowName = '';
  if (!(await screenAccessOrLog('Screen capture permission denied for area mode'))) return;
  logLine('calling show_overlay: mode=area');
  await openOverlay({ mode: 'area', displayId: selectedDisplayId, countdown: overlayCountdown() });
  render();
}

async function selectDisplay(id) {
  displayDropdownOpen = false;
  // The list may have stayed open over a switch to another source: picking a display is
  // choosing Display.
  sourceType = 'screen';
  selectedWindowName = '';
  selectedDisplayId = asId(id);
  const entry = displays.find((d) => asId(d.id) === selectedDisplayId);
  selectedDisplayName = entry ? displayLabel(entry) : 'Display';
  try {
    await invoke('hide_overlay');
  } catch (_) {
    // nothing was open
  }
  try {
    await invoke('show_overlay', {
      mode: 'display', label: selectedDisplayName, displayId: id, countdown: overlayCountdown(),
    });
  } catch (err) {
    console.error('show_overlay failed:', err);
  }
  render();
}

// Record reopens the overlay for the chosen source once the devices may be used; the overlay
// starts the recording itself.
async function handleRecord() {
  if (!sourceType) return;
  closeAllDropdowns();
  try {
    const perms = await invoke('check_permissions');
    if (micEnabled && perms.mic !== 'authorized') {
      if ((await invoke('request_mic_access')) !== true) {
        render();
        return;
      }
    }
    if (webcamEnabled && perms.camera !== 'authorized') {
      cameraAccessGranted = (await invoke('request_camera_access')) === true;
      if (!cameraAccessGranted) {
        render();
        return;
      }
    }
  } catch (err) {
    console.error('Permission check failed:', err);
  }
  await setSource(sourceType);
}

function isRecordingState() {
  return state === 'recording' || state === 'paused';
}

function __onRecordingStarted() {
  if (state === 'recording') return;
  micDropdownOpen = false;
  showBar('recording');
  recordingStartTime = Date.now();
  stopTimer();
  timerInterval = setInterval(updateTimer, 200);
  invoke('resize_panel', { width: PANEL_COMPACT_W, height: PANEL_COMPACT_H }).catch(() => {});
  if (hideDesktopContent) invoke('set_desktop_content_hidden', { hidden: true }).catch(() => {});
  if (hideAppDockIcon) invoke('set_dock_icon_hidden', { hidden: true }).catch(() => {});
  render();
}

async function handlePauseResume() {
  try {
    if (state === 'recording') {
      await invoke('pause_recording');
      state = 'paused';
    } else {
      await invoke('resume_recording');
      state = 'recording';
    }
    render();
  } catch (err) {
    console.error('Pause/resume failed:', err);
  }
}

function restoreHiddenEffects() {
  if (hideDesktopContent) invoke('set_desktop_content_hidden', { hidden: false }).catch(() => {});
  if (hideAppDockIcon) invoke('set_dock_icon_hidden', { hidden: false }).catch(() => {});
}

function restartMicMonitor() {
  if (micEnabled && selectedMicId) invoke('start_mic_monitor', { deviceId: selectedMicId }).catch(() => {});
}

async function handleStop() {
  restoreHiddenEffects();
  const flow = beginFlow('stop');
  showBar('uploading', 'Finalizing...');
  stopTimer();
  clearWarnings();
  render();
  let failure = null;
  flow.stopping = invoke('stop_recording').then((answer) => {
    flow.recording = answer || null;
    return true;
  }, (err) => {
    failure = err;
    return false;
  });
  flow.stopped = await flow.stopping;
  flow.stopping = null;
  if (flow.ended) {
    // Closed meanwhile: what the stop kept stays where it is.
    if (flow.stopped) logKept(flow.recording);
    return;
  }
  if (flow.fault) {
    // The recording had ended before the stop came ("Not recording"), or its helper finished
    // it after a fault: the reason shows, with what was kept.
    if (showsFlow(flow)) showEnded(flow.fault, flow);
    return;
  }
  if (!flow.stopped) {
    console.error('Failed to stop recording:', failure);
    logLine('Failed to stop recording: ' + shownError(failure));
    if (!showsFlow(flow)) return;
    uploadStage = shownError(failure, 80);
    barDetail = shownError(failure);
    uploadPercent = 0;
    barShowsError = true;
    render();
    const bar = barSeq;
    setTimeout(() => {
      if (barSeq !== bar) return; // a later bar holds the page
      barFlow = null;
      showBar('idle');
      recordingStartTime = null;
      restartMicMonitor();
      render();
    }, 4000);
    return;
  }
  const signedIn = await isSignedIn();
  if (!showsFlow(flow)) return;
  if (flow.fault) {
    showEnded(flow.fault, flow);
    return;
  }
  if (!signedIn) {
    showBar('needs-auth');
    render();
    return;
  }
  startUpload(flow);
}

// The recording ended by itself (its helper was killed, lost the screen or the sound server,
// found the disk full...), or its helper finished it after a fault during a stop, or a file a
// stop had given up on came after all. info: {reason, recording: the stop's answer or null}.
function __onRecordingEnded(info) {
  const ended = {
    reason: String((info && info.reason) || 'The recorder stopped unexpectedly'),
    recording: (info && info.recording) || null,
  };
  clearWarnings();
  const flow = barFlow;
  if (flow && flow.kind === 'stop' && !flow.ended && (flow.stopping || (flow.stopped && !flow.busy))) {
    flow.fault = ended; // the stop's flow shows it once the stop has answered
    return;
  }
  if (flow && flow.kind === 'discard' && flow.busy) {
    flow.fault = ended; // discarded with the rest
    return;
  }
  // A failed stop's bar gives way; any other bar (publishing, a file upload, a sign-in) stays,
  // and the recording stays the native side's last one.
  const stopFailureShown = state === 'uploading' && barShowsError && !uploadError;
  if (!isRecordingState() && state !== 'idle' && state !== 'ended' && !stopFailureShown) return;
  if (isRecordingState()) restoreHiddenEffects();
  showEnded(ended, beginFlow('stop'));
}

function showEnded(ended, flow) {
  logLine('Recording ended: ' + ended.reason + ' — ' +
    (ended.recording ? 'kept at ' + ended.recording.videoPath : 'nothing was kept'));
  stopTimer();
  flow.recording = ended.recording;
  flow.stopped = !!ended.recording;
  flow.fault = null;
  barFlow = flow;
  showBar('ended');
  endedReason = ended.reason;
  endedRecording = ended.recording;
  barDetail = ended.reason;
  render();
}

// Publish on the bar of a recording that ended by itself: as after a stop.
async function handlePublishEnded() {
  const flow = barFlow;
  if (!flow || state !== 'ended' || !flow.stopped) return;
  const signedIn = await isSignedIn();
  if (!showsFlow(flow) || state !== 'ended') return;
  if (!signedIn) {
    showBar('needs-auth');
    render();
    return;
  }
  startUpload(flow);
}

// Losses the recording goes on without: shown under the recording bar at once.
function __onRecordingWarning(text) {
  const line = String(text || '');
  if (!line) return;
  if (!recordingWarnings.includes(line)) recordingWarnings.push(line);
  warningsOpen = true;
  if (isRecordingState()) render();
}

function toggleWarnings() {
  warningsOpen = !warningsOpen;
  render();
}

function clearWarnings() {
  recordingWarnings = [];
  warningsOpen = false;
}

// A closed bar keeps its recording where it is; the log says where.
function logKept(recording) {
  if (!recording || !recording.videoPath) return;
  let line = 'Bar closed; the recording is kept at ' + recording.videoPath;
  if (recording.webcamPath) line += ' (camera: ' + recording.webcamPath + ')';
  logLine(line);
}

async function handleDiscard() {
  restoreHiddenEffects();
  stopTimer();
  clearWarnings();
  const flow = beginFlow('discard');
  flow.busy = true;
  showBar('uploading', 'Discarding...');
  render();
  // Only a stop that succeeded leaves this recording as the native side's last one; after a
  // failed stop that is still the previous recording, which may be published and playing.
  let stopped = false;
  try {
    await invoke('stop_recording');
    stopped = true;
  } catch (_) {
    // nothing of this recording to discard
  }
  // A recording that ended by itself just before is the native side's last one all the same.
  if (stopped || (flow.fault && flow.fault.recording)) {
    try {
      await invoke('discard_recording');
    } catch (_) {
      // nothing left to discard
    }
  }
  flow.busy = false;
  if (!showsFlow(flow)) return;
  barFlow = null;
  if (flow.closed) return; // the toolbar is the user's again since
  showBar('idle');
  recordingStartTime = null;
  resetSourceSelection();
  invoke('hide_overlay').catch(() => {});
  restartMicMonitor();
  render();
}
