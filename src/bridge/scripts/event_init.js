// The page's side of event delivery: the registry of this document's
// listeners (filled by scripts the shell evaluates on listen) and the
// function the shell calls with an event and the listener ids to run.
Object.defineProperty(window, '__internal_unstable_listeners_object_id__', {
  value: Object.create(null)
})

Object.defineProperty(window, '__internal_unstable_listeners_function_id__', {
  value: (eventData, ids) => {
    const listeners = window['__internal_unstable_listeners_object_id__'][eventData.event]
    if (!listeners) return
    for (const id of ids) {
      if (id in listeners) {
        eventData.id = id
        window.__LUMEN_INTERNALS__.runCallback(listeners[id].handlerId, eventData)
      }
    }
  }
})
