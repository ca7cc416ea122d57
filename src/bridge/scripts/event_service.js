// Lets a page stop a listener on its side before it sends unlisten.
Object.defineProperty(window, '__LUMEN_EVENT_PLUGIN_INTERNALS__', {
  value: {
    unregisterListener: function (event, eventId) {
      const listeners = window['__internal_unstable_listeners_object_id__'][event]
      const listener = listeners && listeners[eventId]
      if (listener) window.__LUMEN_INTERNALS__.unregisterCallback(listener.handlerId)
    }
  }
})
