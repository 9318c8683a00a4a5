// Microphone, system audio and camera controls, and the device and display lists.

// A device list is read the first time it opens; the native list always holds at least its
// "none" entry, so it is never read again.
async function readListOnce(list, cmd) {
  if (list.length > 0) return list;
  try {
    return asList(await invoke(cmd));
  } catch (_) {
    return list;
  }
}

async function toggleMicDropdown(e) {
  e.stopPropagation();
  displayDropdownOpen = false;
  cameraDropdownOpen = false;
  micDropdownOpen = !micDropdownOpen;
  if (micDropdownOpen) audioDevices = await readListOnce(audioDevices, 'get_audio_devices');
  else autoResizePanel();
  render();
}

async function selectMic(id, name) {
  micDropdownOpen = false;
  autoResizePanel();
  if (id === 'none') {
    micEnabled = false;
    selectedMicId = null;
    selectedMicName = null;
    invoke('select_mic', { id: 'none', name: 'None' }).catch(logFailure('select_mic'));
    invoke('stop_mic_monitor').catch(logFailure('stop_mic_monitor'));
  } else {
    micEnabled = true;
    selectedMicId = id;
    selectedMicName = name;
    invoke('select_mic', { id, name }).catch(logFailure('select_mic'));
    try {
      await invoke('request_mic_access');
    } catch (_) {
      // refused; nothing on the bar depends on it
    }
    invoke('start_mic_monitor', { deviceId: id }).catch((err) => console.error('mic monitor:', err));
  }
  render();
}

function toggleSystemAudio() {
  systemAudioEnabled = !systemAudioEnabled;
  invoke('set_system_audio_enabled', { enabled: systemAudioEnabled })
    .catch(logFailure('set_system_audio_enabled'));
  render();
}

async function toggleCameraDropdown(e) {
  e.stopPropagation();
  micDropdownOpen = false;
  displayDropdownOpen = false;
  cameraDropdownOpen = !cameraDropdownOpen;
  if (cameraDropdownOpen) cameras = await readListOnce(cameras, 'get_cameras');
  else autoResizePanel();
  render();
}

async function selectCamera(id, name) {
  cameraDropdownOpen = false;
  if (id === 'none') {
    webcamEnabled = false;
    selectedCameraId = null;
    selectedCameraName = null;
    cameraAccessGranted = false;
    invoke('select_camera', { id: 'none', name: 'None' }).catch(logFailure('select_camera'));
  } else {
    webcamEnabled = true;
    selectedCameraId = id;
    selectedCameraName = name;
    invoke('select_camera', { id, name }).catch(logFailure('select_camera'));
    try {
      cameraAccessGranted = (await invoke('request_camera_access')) === true;
    } catch (_) {
      cameraAccessGranted = false;
    }
  }
  autoResizePanel();
  render();
}

// --- lists under the bar ---

// One row of a list: check-mark column, then the row's content. The click stays with the row.
function listEntry(selected, content, onPick) {
  return h('div', {
    class: 'dropdown-item' + (selected ? ' selected' : ''),
    onclick: (e) => {
      e.stopPropagation();
      onPick();
    },
  }, h('span', { class: 'check' }, selected ? '✓' : ''), ...content);
}

function deviceList(cls, devices, enabled, selectedId, onPick) {
  return h('div', { class: 'dropdown ' + cls },
    ...devices.map((d) => {
      const selected = d.id === 'none' ? !enabled : enabled && d.id === selectedId;
      return listEntry(selected, [h('span', { class: 'item-name' }, d.name)], () => onPick(d.id, d.name));
    }));
}

function renderMicDropdown() {
  return deviceList('mic-dropdown', audioDevices, micEnabled, selectedMicId, selectMic);
}

function renderCameraDropdown() {
  return deviceList('camera-dropdown', cameras, webcamEnabled, selectedCameraId, selectCamera);
}

function renderDisplayDropdown() {
  return h('div', { class: 'dropdown display-dropdown' },
    ...displays.map((d) => listEntry(asId(d.id) === selectedDisplayId, [
      h('span', { class: 'item-name' }, d.name || d.resolution),
      h('span', { class: 'item-detail' }, d.resolution),
    ], () => selectDisplay(asId(d.id)))));
}
