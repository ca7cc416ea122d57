// With the "brownfield" pattern a message goes straight to the transport.
Object.defineProperty(window.__LUMEN_INTERNALS__, 'ipc', {
  value: Object.freeze((message) => window.__LUMEN_INTERNALS__.postMessage(message))
})
