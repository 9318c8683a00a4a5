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
  render();
  let failure = null;
  flow.stopping = invoke('stop_recording').then(() => true, (err) => {
    failure = err;
    return false;
  });
  flow.stopped = await flow.stopping;
  flow.stopping = null;
  if (flow.ended) return; // closed meanwhile: the close discards what the stop left
  if (!flow.stopped) {
    console.error('Failed to stop recording:', failure);
    if (!showsFlow(flow)) return;
    uploadStage = shownError(failure, 80);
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
  if (!signedIn) {
    showBar('needs-auth');
    render();
    return;
  }
  startUpload(flow);
}

async function handleDiscard() {
  restoreHiddenEffects();
  stopTimer();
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
  if (stopped) {
    try {
      await invoke('discard_recording');
    } catch (_) {
      // nothing left to discard
    }
  }
  flow.busy = false;
  if (!showsFlow(flow)) return;
  barFlow = null;
  showBar('idle');
  recordingStartTime = null;
  resetSourceSelection();
  invoke('hide_overlay').catch(() => {});
  restartMicMonitor();
  render();
}
