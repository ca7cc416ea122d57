// A press on a drag region moves the window (single click) or toggles its
// maximised state (double click). Regions are marked with
// data-lumen-drag-region: "deep" makes the whole subtree one, "" or "true"
// only the element itself, "false" turns a region off below it. Controls
// the user clicks (links, buttons, fields, focusable or editable elements,
// elements with a control's role) stay clickable unless marked themselves.
;(function () {
  const ATTRIBUTE = 'data-lumen-drag-region'
  const CLICKABLE_TAGS = ['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY']
  const CLICKABLE_ROLES = ['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option']

  function isClickable(element) {
    if (CLICKABLE_TAGS.includes(element.tagName)) return true
    const editable = element.getAttribute('contenteditable')
    if (editable !== null && editable !== 'false') return true
    const tabindex = element.getAttribute('tabindex')
    if (tabindex !== null && tabindex !== '-1') return true
    return CLICKABLE_ROLES.includes(element.getAttribute('role'))
  }

  // Walks from the pressed element outwards.
  function isDragRegion(path) {
    const target = path[0]
    for (const node of path) {
      if (!(node instanceof Element)) continue
      const value = node.getAttribute(ATTRIBUTE)
      if (value === null) {
        if (isClickable(node)) return false
        continue
      }
      if (value === 'false') return false
      if (value === 'deep') return true
      if ((value === '' || value === 'true') && node === target) return true
    }
    return false
  }

  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) return
    if (!isDragRegion(event.composedPath())) return
    event.preventDefault()
    event.stopPropagation()
    const command = event.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging'
    window.__LUMEN_INTERNALS__.invoke('plugin:window|' + command)
  })
})()
