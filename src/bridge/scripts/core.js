// Page callbacks and invoke: how page code calls shell commands.
;(function () {
  const internals = window.__LUMEN_INTERNALS__
  const callbacks = new Map()

  // One reusable one-element array: a fresh typed array per id costs an
  // allocation on every call.
  const idSource = new Uint32Array(1)
  const crypto = window.crypto

  function uid() {
    return crypto.getRandomValues(idSource)[0]
  }

  function unusedId() {
    let id = uid()
    while (callbacks.has(id)) id = uid()
    return id
  }

  function transformCallback(callback, once) {
    const id = unusedId()
    callbacks.set(id, (data) => {
      if (once) unregisterCallback(id)
      return callback && callback(data)
    })
    return id
  }

  function unregisterCallback(id) {
    callbacks.delete(id)
  }

  function runCallback(id, data) {
    const callback = callbacks.get(id)
    if (callback) {
      callback(data)
    } else {
      console.warn(
        `[LUMEN] Couldn't find callback id ${id}. This might happen when the app is reloaded while ` +
          'the shell is running an asynchronous operation.'
      )
    }
  }

  function convertFileSrc(filePath, protocol = 'asset') {
    return `${protocol}://localhost/${encodeURIComponent(filePath)}`
  }

  // Calls made before the transport has installed `ipc` wait for it.
  const pending = []
  let waiting = false

  function whenIpcReady(action) {
    if (internals.ipc) {
      action()
      return
    }
    pending.push(action)
    if (waiting) return
    waiting = true
    const poll = () => {
      if (!internals.ipc) {
        setTimeout(poll, 50)
        return
      }
      waiting = false
      for (const queued of pending.splice(0)) queued()
    }
    setTimeout(poll, 50)
  }

  function invoke(cmd, payload = {}, options) {
    return new Promise((resolve, reject) => {
      // Like two transformCallback(fn, true) entries, but each id gets one
      // closure instead of two; either answer clears both ids. The first id
      // is held while the second is drawn, so the two never coincide.
      const callback = unusedId()
      callbacks.set(callback, null)
      const error = unusedId()
      const settleWith = (settle) => (value) => {
        callbacks.delete(callback)
        callbacks.delete(error)
        settle(value)
      }
      callbacks.set(callback, settleWith(resolve))
      callbacks.set(error, settleWith(reject))
      const message = { cmd, callback, error, payload, options }
      if (internals.ipc) internals.ipc(message)
      else whenIpcReady(() => internals.ipc(message))
    })
  }

  Object.defineProperty(internals, 'convertFileSrc', { value: convertFileSrc })
  Object.defineProperty(internals, 'transformCallback', { value: transformCallback })
  Object.defineProperty(internals, 'unregisterCallback', { value: unregisterCallback })
  Object.defineProperty(internals, 'runCallback', { value: runCallback })
  Object.defineProperty(internals, 'callbacks', { value: callbacks })
  Object.defineProperty(internals, 'invoke', { value: invoke })
})()
