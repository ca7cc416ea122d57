// Installed only into the private HOME of an end-to-end test's GNOME Shell.
//
// The shell answers org.gnome.Shell.Introspect, .Screenshot and .Eval only for
// trusted callers, or for anyone in unsafe mode; a test process is never a
// trusted caller, so the test session turns unsafe mode on. The shell also
// opens the Activities overview at start-up, and while it shows no window has
// focus: leaving it once start-up completes makes focus behave as on a
// desktop after log-in.
const Main = imports.ui.main;

class Extension {
    enable() {
        global.context.unsafe_mode = true;
        if (Main.layoutManager._startingUp) {
            this._startup = Main.layoutManager.connect('startup-complete', () => {
                Main.layoutManager.disconnect(this._startup);
                this._startup = 0;
                Main.overview.hide();
            });
        } else {
            Main.overview.hide();
        }
    }

    disable() {
        if (this._startup) {
            Main.layoutManager.disconnect(this._startup);
            this._startup = 0;
        }
        global.context.unsafe_mode = false;
    }
}

function init() {
    return new Extension();
}
