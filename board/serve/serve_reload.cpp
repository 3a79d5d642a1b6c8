// The reload at SIGHUP: a fresh private copy of the module file is tried in
// a throw-away process beside the loop, while the copy in use goes on
// serving; the trial's end is an event, which takes the new copy for the
// callers to come or refuses it with a log line. One trial at a time: a
// SIGHUP during one asks for another after it.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board/serve/serve_state.h"

namespace {

// Ends the trial's process and forgets the trial.
void serve_reload_forget(ServeServer& server) {
    ServeReload& reload = server.reload;
    if (reload.trial.report_fd >= 0) serve_unwatch(server, reload.trial.report_fd);
    session_trial_end(reload.trial);
    reload.running = false;
}

// Ends the trial with `error` when it failed, or takes its copy; then starts the next one asked for.
void serve_reload_finish(ServeServer& server, bool taken, const std::string& error) {
    ServeReload& reload = server.reload;
    serve_reload_forget(server);
    if (!taken) {
        loader_image_release(reload.image);
        serve_metrics_reload(server.metrics, false);
        serve_note(server, "reload refused, new callers keep the module in use: " + error);
    } else {
        loader_image_release(server.image);
        server.image = reload.image;
        reload.image = ModuleImage{};
        // The next callers' nodes come from fresh spawners, which take the new copy.
        serve_calls_let_waiting_go(server, 0);
        serve_spawners_retire_all(server, true);
        server.fill_spawners = true;
        serve_metrics_reload(server.metrics, true);
        serve_note(server, "reloaded " + server.options->module_path);
    }
    // A SIGHUP during the trial asks for another, at the end of this turn.
    reload.asked = reload.asked || reload.again;
    reload.again = false;
}

}  // namespace

void serve_reload_start(ServeServer& server) {
    ServeReload& reload = server.reload;
    if (reload.running) {
        reload.again = true;
        return;
    }
    std::string error;
    reload.image = ModuleImage{};
    // Confined as the nodes will be, before the module's constructors run there.
    const SessionTrialOptions trial{server.options->limits.module_trial_ms, {}, server.options->confine,
                                    server.options->max_memory};
    if (!loader_image_take(server.options->module_path, reload.image, error) ||
        !session_trial_start(reload.image, SessionTrialWork{}, reload.trial, error, trial)) {
        loader_image_release(reload.image);
        serve_metrics_reload(server.metrics, false);
        serve_note(server, "reload refused, new callers keep the module in use: " + error);
        return;
    }
    reload.running = true;
    serve_watch(server, reload.trial.report_fd, EPOLLIN, serve_event_tag(ServeEventKind::trial, 0));
}

void serve_reload_event(ServeServer& server) {
    ServeReload& reload = server.reload;
    if (!reload.running) return;
    std::string error;
    const SessionTrialHeard heard = session_trial_take(reload.trial, error);
    if (heard == SessionTrialHeard::mapped) serve_reload_finish(server, true, error);
    if (heard == SessionTrialHeard::failed) serve_reload_finish(server, false, error);
}

void serve_reload_deadline(ServeServer& server) {
    ServeReload& reload = server.reload;
    if (!reload.running || session_trial_left_ms(reload.trial) > 0) return;
    std::string error;
    session_trial_give_up(reload.trial, error);
    serve_reload_finish(server, false, error);
}

void serve_reload_end(ServeServer& server) {
    if (server.reload.running) {
        serve_reload_forget(server);
        loader_image_release(server.reload.image);
    }
}
