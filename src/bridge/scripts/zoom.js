// Ctrl with -, = / +, 0 or the mouse wheel changes the page zoom in steps of
// 0.2 between 0.2 and 10, through the web view's zoom command.
;(function () {
  const MIN_ZOOM = 0.2
  const MAX_ZOOM = 10
  const STEP = 0.2
  let zoom = 1

  function setZoom(level) {
    zoom = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, level))
    window.__LUMEN_INTERNALS__.invoke('plugin:webview|set_webview_zoom', { value: zoom })
  }

  window.addEventListener('keydown', (event) => {
    if (!event.ctrlKey) return
    if (event.key === '-') {
      setZoom(zoom - STEP)
    } else if (event.key === '=' || event.key === '+') {
      setZoom(zoom + STEP)
    } else if (event.key === '0') {
      setZoom(1)
    }
  })

  window.addEventListener(
    'wheel',
    (event) => {
      if (!event.ctrlKey) return
      event.preventDefault()
      setZoom(event.deltaY < 0 ? zoom + STEP : zoom - STEP)
    },
    { passive: false }
  )
})()
