// Web notifications for a page in the shell: the web view has none of its
// own, so `Notification` becomes a stand-in that hands each notification to
// the shell, which shows it through the desktop's notification server.
// Permission is the shell's answer; the page reads it and cannot set it.
// The shell puts the platform switch in before the script is installed.
;(function () {
  const isWindows = __TEMPLATE_windows__

  // Only this script may change the permission; page code gets an error.
  let permissionSettable = false
  let permissionValue = 'default'

  function invoke(cmd, args) {
    return window.__LUMEN_INTERNALS__.invoke(cmd, args)
  }

  function setPermission(value) {
    permissionSettable = true
    try {
      window.Notification.permission = value
    } finally {
      permissionSettable = false
    }
  }

  // The created notification has no methods or events: the shell cannot
  // report clicks or closes, and the page does not wait for the result.
  window.Notification = function (title, options) {
    const opts = options || {}
    opts.title = title
    Object.freeze(opts)
    invoke('plugin:notification|notify', { options: opts })
  }

  window.Notification.requestPermission = async function () {
    const answer = await invoke('plugin:notification|request_permission')
    setPermission(answer === 'prompt' || answer === 'prompt-with-rationale' ? 'default' : answer)
    return answer
  }

  Object.defineProperty(window.Notification, 'permission', {
    enumerable: true,
    get: () => permissionValue,
    set: (value) => {
      if (!permissionSettable) {
        throw new Error('Readonly property')
      }
      permissionValue = value
    }
  })

  if (permissionValue === 'default' && !isWindows) {
    invoke('plugin:notification|is_permission_granted').then((granted) => {
      setPermission(granted === true ? 'granted' : granted === false ? 'denied' : 'default')
    })
  }
})()
