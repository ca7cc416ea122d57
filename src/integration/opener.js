// Links meant for a new browsing context go to the user's own programs
// (browser, mail, phone) instead of the chat window. The listener sits on
// the window in the bubbling phase, so the page's own click handlers run
// first and may take a click for themselves by preventing its default.
;(function () {
  const externalProtocols = ['http:', 'https:', 'mailto:', 'tel:']

  function linkOf(event) {
    // composedPath() reaches into shadow trees, where event.target stops at the host.
    for (const element of event.composedPath()) {
      if (element instanceof Node && element.nodeName.toUpperCase() === 'A') return element
    }
    return null
  }

  function openLinks(event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return
    const link = linkOf(event)
    if (!link || !link.href) return
    // Ordinary same-window navigation inside the page stays with the page.
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return
    let url
    try {
      url = new URL(link.href)
    } catch (_) {
      return
    }
    if (!externalProtocols.includes(url.protocol)) return
    event.preventDefault()
    window.__LUMEN_INTERNALS__.invoke('plugin:opener|open_url', { url: url.toString() })
  }

  window.addEventListener('click', openLinks)
})()
