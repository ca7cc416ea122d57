// How a page call reaches the shell: a POST on the "ipc" custom scheme, or,
// once that has failed on this page, a JSON text through the "ipc" script
// message handler. The shell fills in the invoke key.
//
// Every call also names this document by a random token made here (in the
// query of the scheme address, or a member of the fallback message). The
// shell keeps what a call registers (listeners, channel data) for the
// document that made it, and hands answers and events only to the document
// whose token it holds: a page that replaces this one inherits nothing.
;(function () {
  const invokeKey = __TEMPLATE_invoke_key__
  const documentToken = (() => {
    const bytes = new Uint8Array(16)
    window.crypto.getRandomValues(bytes)
    let token = ''
    for (const byte of bytes) token += (byte < 16 ? '0' : '') + byte.toString(16)
    return token
  })()
  const osName = 'linux'
  // Large channel messages are pulled with this command (see the shell's fetch script).
  const fetchChannelDataCommand = 'plugin:__LUMEN_CHANNEL__|fetch'
  let customProtocolIpcFailed = false
  // Defined by the base script, neither writable nor configurable.
  const internals = window.__LUMEN_INTERNALS__

  // Binary payloads travel as they are; everything else as JSON, where Maps
  // become objects, byte arrays become arrays of numbers, and objects may
  // say how they serialise through __LUMEN_TO_IPC_KEY__.
  function toIpcValue(_key, value) {
    if (value instanceof Map) {
      return Object.fromEntries(value.entries())
    } else if (value instanceof Uint8Array) {
      return Array.from(value)
    } else if (value instanceof ArrayBuffer) {
      return Array.from(new Uint8Array(value))
    } else if (
      typeof value === 'object' &&
      value !== null &&
      typeof value['__LUMEN_TO_IPC_KEY__'] === 'function'
    ) {
      return value['__LUMEN_TO_IPC_KEY__']()
    }
    return value
  }

  // The usual payload is invoke's default empty object; it encodes to "{}"
  // unless something gives it a toJSON or an IPC conversion.
  function isBareEmptyObject(value) {
    if (value === null || typeof value !== 'object' || Object.getPrototypeOf(value) !== Object.prototype) {
      return false
    }
    for (const _key in value) return false
    return typeof value.toJSON !== 'function' && typeof value['__LUMEN_TO_IPC_KEY__'] !== 'function'
  }

  // The replacer above runs for every value it meets, each element of an
  // array included, which for a long list of numbers such as an image's
  // pixels costs several times the encoding itself. A payload made of
  // primitives, arrays and plain objects, with no toJSON and nothing for the
  // replacer to convert but byte arrays, encodes to the same text without
  // it once those are turned into arrays as the replacer would. plainData
  // gives that value (a copy only where something was converted), or
  // notPlain for anything it is unsure of, which goes the replacer's way.
  // It reads no getters of objects: their descriptors say what they hold.
  const notPlain = {}
  const maxPlainDepth = 64
  // Taken now, so that a page that later replaces them changes nothing here.
  const { create, getPrototypeOf, getOwnPropertyDescriptor, keys: ownKeys } = Object
  const isArray = Array.isArray
  const arrayPrototype = Array.prototype
  const objectPrototype = Object.prototype
  const bytesPrototype = Uint8Array.prototype
  const bufferPrototype = ArrayBuffer.prototype
  // What the replacer's Array.from makes of bytes, several times faster.
  function byteArray(bytes) {
    const array = []
    for (let i = 0; i < bytes.length; i++) array[i] = bytes[i]
    return array
  }
  function plainData(value, depth) {
    if (value === null) return value
    const type = typeof value
    if (type === 'string' || type === 'number' || type === 'boolean' || type === 'undefined') return value
    if (type !== 'object' || depth > maxPlainDepth) return notPlain
    if ('toJSON' in value || '__LUMEN_TO_IPC_KEY__' in value) return notPlain
    const proto = getPrototypeOf(value)
    if (proto === bytesPrototype) return byteArray(value)
    if (proto === bufferPrototype) return byteArray(new Uint8Array(value))
    if (isArray(value)) {
      if (proto !== arrayPrototype) return notPlain
      let copy
      for (let i = 0; i < value.length; i++) {
        const element = value[i]
        if (typeof element === 'number') {
          if (copy) copy[i] = element
          continue
        }
        const plain = plainData(element, depth + 1)
        if (plain === notPlain) return notPlain
        if (plain !== element && !copy) {
          copy = []
          for (let j = 0; j < i; j++) copy[j] = value[j]
        }
        if (copy) copy[i] = plain
      }
      return copy || value
    }
    if (proto !== objectPrototype && proto !== null) return notPlain
    const names = ownKeys(value)
    let copy
    for (let i = 0; i < names.length; i++) {
      const descriptor = getOwnPropertyDescriptor(value, names[i])
      if (!descriptor || !('value' in descriptor)) return notPlain
      const plain = plainData(descriptor.value, depth + 1)
      if (plain === notPlain) return notPlain
      if (plain !== descriptor.value && !copy) {
        // Without a prototype, a key "__proto__" is a property like any other.
        copy = create(null)
        for (let j = 0; j < i; j++) copy[names[j]] = value[names[j]]
      }
      if (copy) copy[names[i]] = plain
    }
    return copy || value
  }

  function isBinary(message) {
    return message instanceof ArrayBuffer || ArrayBuffer.isView(message) || Array.isArray(message)
  }

  function encodeJson(message) {
    if (isBareEmptyObject(message)) return '{}'
    const plain = plainData(message, 0)
    if (plain !== notPlain) return JSON.stringify(plain)
    return JSON.stringify(message, toIpcValue)
  }

  // A page calls the same few commands over and over; their scheme URLs are
  // kept rather than encoded on every call.
  const commandUrls = new Map()
  const documentQuery = '?' + documentToken
  const maxCommandUrls = 256

  // The address names this document in its query: the shell reads it from
  // there, which costs a call less than one more header would.
  function commandUrl(cmd) {
    if (typeof cmd !== 'string') return internals.convertFileSrc(cmd, 'ipc') + documentQuery
    let url = commandUrls.get(cmd)
    if (url === undefined) {
      url = internals.convertFileSrc(cmd, 'ipc') + documentQuery
      if (commandUrls.size >= maxCommandUrls) commandUrls.clear()
      commandUrls.set(cmd, url)
    }
    return url
  }

  function sendThroughMessageHandler(message) {
    const { cmd, callback, error, payload, options } = message
    const data = encodeJson({
      cmd,
      callback,
      error,
      options: { ...options, customProtocolIpcBlocked: customProtocolIpcFailed },
      payload,
      __LUMEN_INVOKE_KEY__: invokeKey,
      __LUMEN_DOCUMENT__: documentToken
    })
    window.ipc.postMessage(data)
  }

  function fallBack(message, reason) {
    console.warn('IPC custom protocol failed, Lumen will now use the postMessage interface instead', reason)
    customProtocolIpcFailed = true
    sendThroughMessageHandler(message)
  }

  // Hands the answer to the page callback it names. A body that cannot be
  // read, or a callback that throws, ends up on the console.
  function readResponse(response, callback, error) {
    const headers = response.headers
    const callbackId = headers.get('Lumen-Response') === 'ok' ? callback : error
    const header = headers.get('Content-Type') || ''
    const comma = header.indexOf(',')
    const contentType = comma < 0 ? header : header.slice(0, comma)
    let body
    switch (contentType) {
      case 'application/json':
        body = response.json()
        break
      case 'text/plain':
        body = response.text()
        break
      default:
        body = response.arrayBuffer()
    }
    // One reaction for both outcomes rather than a then and a catch: the
    // same things reach the console with one promise less per call.
    body.then((data) => {
      try {
        internals.runCallback(callbackId, data)
      } catch (reason) {
        console.error(reason)
      }
    }, console.error)
  }

  function sendThroughCustomScheme(message) {
    const { cmd, callback, error, payload, options } = message
    // Only a failure to send falls back: once the shell has answered, the
    // command has run, and sending it again would run it twice.
    let request
    try {
      // Binary payloads travel as they are, anything else as JSON.
      const binary = isBinary(payload)
      const contentType = binary ? 'application/octet-stream' : 'application/json'
      const data = binary ? payload : encodeJson(payload)
      const extra = options && options.headers
      let headers
      if (extra) {
        headers = new Headers(extra)
        headers.set('Content-Type', contentType)
        headers.set('Lumen-Callback', callback)
        headers.set('Lumen-Error', error)
        headers.set('Lumen-Invoke-Key', invokeKey)
      } else {
        // Without caller headers the four names are distinct, so a plain
        // record sends the same request and spares the engine a Headers copy.
        headers = {
          'Content-Type': contentType,
          'Lumen-Callback': String(callback),
          'Lumen-Error': String(error),
          'Lumen-Invoke-Key': invokeKey
        }
      }
      request = fetch(commandUrl(cmd), {
        method: 'POST',
        body: data,
        headers
      })
    } catch (reason) {
      fallBack(message, reason)
      return
    }
    request.then(
      (response) => {
        // Not returned: nothing waits on this chain, and handing a promise
        // back would cost extra promise jobs on every call.
        readResponse(response, callback, error)
      },
      (reason) => fallBack(message, reason)
    )
  }

  // The shell asks for it after each commit, and checks it before anything
  // it evaluates for this document runs.
  Object.defineProperty(internals, 'documentToken', { value: documentToken })

  Object.defineProperty(internals, 'postMessage', {
    value: (message) => {
      if (osName !== 'android' && !customProtocolIpcFailed) {
        sendThroughCustomScheme(message)
      } else {
        sendThroughMessageHandler(message)
      }
    }
  })

  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({
      postMessage: (message) => window.webkit.messageHandlers.ipc.postMessage(message)
    })
  })
})()
