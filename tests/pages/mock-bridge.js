// Stand-in for the shell's page bridge, injected before any page script runs.
//
// Installed as window.mavuShell = { invoke, listen } with the same shape as the real bridge.
// Every invoke is recorded in order as {cmd, args} (args absent when none were passed). Answers
// come from a per-test script, keyed by command name:
//   {ok: value}            resolve with value
//   {error: text}          reject with text (the bridge rejects with the command's error string)
//   {hold: true}           stay pending until the test settles it with __bridge.settle()
//   {seq: [answer, ...]}   one answer per call, the last one repeating
// A command without a scripted answer resolves with null, as commands without a result do.
// listen takes its answer from "event:listen", the command the shell's bridge subscribes with.
//
// The native side's last stopped recording is modelled, so that tests can tell which recording
// a discard deletes: a stop_recording that resolves makes its answer's videoPath the last
// recording; discard_recording deletes it (into __bridge.discarded) and leaves none; publishing
// leaves it as it is. A recording that the native side ended by itself is made the last one with
// __bridge.setLastRecording(path).
// Tests drive the page through window.__bridge.
(function installMockBridge(script) {
  const answers = Object.assign({}, script.answers);
  const calls = [];
  const held = [];
  const listeners = {};
  const discarded = [];
  let lastRecording = null;

  // Settles a call, keeping the model of the last recording.
  function finish(cmd, answer, resolve, reject) {
    if ('error' in answer) {
      reject(answer.error);
      return;
    }
    const value = copy(answer.ok);
    if (cmd === 'stop_recording') lastRecording = (value && value.videoPath) || null;
    resolve(value);
  }

  function nextAnswer(cmd) {
    const answer = answers[cmd];
    if (answer && Array.isArray(answer.seq)) {
      return answer.seq.length > 1 ? answer.seq.shift() : answer.seq[0];
    }
    return answer;
  }

  function copy(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  window.mavuShell = {
    invoke(cmd, args) {
      const call = { cmd };
      if (args !== undefined) call.args = structuredClone(args);
      calls.push(call);
      if (cmd === 'discard_recording' && lastRecording !== null) {
        discarded.push(lastRecording);
        lastRecording = null;
      }
      const answer = nextAnswer(cmd) || { ok: null };
      if (answer.hold) return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
      return new Promise((resolve, reject) => finish(cmd, answer, resolve, reject));
    },
    listen(event, handler) {
      const answer = nextAnswer('event:listen');
      if (answer && 'error' in answer) return Promise.reject(answer.error);
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = listeners[event].filter((h) => h !== handler);
      });
    },
  };

  window.__bridge = {
    calls,
    discarded,
    get lastRecording() {
      return lastRecording;
    },
    answer(cmd, answer) {
      answers[cmd] = answer;
    },
    setLastRecording(path) {
      lastRecording = path;
    },
    emit(event, payload) {
      for (const handler of listeners[event] || []) handler({ payload });
    },
    heldCount(cmd) {
      return held.filter((h) => h.cmd === cmd).length;
    },
    // Settles the oldest held call of cmd with an answer of the same form as above.
    settle(cmd, answer) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error('no held call of ' + cmd);
      const [call] = held.splice(i, 1);
      finish(cmd, answer, call.resolve, call.reject);
    },
  };
})(__SCRIPT__);
