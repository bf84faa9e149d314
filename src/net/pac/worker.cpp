/*
 * Keeps a script loaded and answers requests in one loop, on a thread of its own. Each round
 * reloads if that is due, then waits for one request until about the next reload and answers it.
 * Loading and answering share the thread, so requests queue up during a load, and the script,
 * local to the loop, needs no lock.
 */
#include "net/pac/worker.hpp"

#include <pthread.h>

#include <memory>

#include "core/log.hpp"
#include "net/pac/script.hpp"

namespace zelvane::net::pac {
namespace {

class SystemClock final : public PacClock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
  PacReceiver::Status wait(PacReceiver& requests, std::chrono::nanoseconds limit, PacRequest& out) override {
    return requests.receive_for(limit, out);
  }
};

// Turns an exception into an ordinary failed load; escaping the thread, it would end the process.
core::Result<std::string> call_loader(PacLoader& loader) {
  try {
    return loader();
  } catch (const std::exception& e) {
    return core::fail(e.what());
  } catch (...) {
    return core::fail("PAC loader failed");
  }
}

struct SpawnArgs {
  PacReceiver requests;
  PacLoader loader;
  PacWorkerOptions options;
};

// Takes over the SpawnArgs that spawn_pac_worker releases and frees them when the loop returns.
void* worker_main(void* raw) {
  std::unique_ptr<SpawnArgs> args(static_cast<SpawnArgs*>(raw));
  pthread_setname_np(pthread_self(), "zelvane-pac");
  run_pac_worker(std::move(args->requests), std::move(args->loader), std::move(args->options));
  return nullptr;
}

}  // namespace

PacClock& system_pac_clock() {
  static SystemClock clock;
  return clock;
}

void run_pac_worker(PacReceiver requests, PacLoader loader, PacWorkerOptions options) {
  record_stack_base();
  PacClock& clock = options.clock != nullptr ? *options.clock : system_pac_clock();
  std::unique_ptr<PacScript> script;
  // Due at once, so the first round tries a load before it takes a request.
  SteadyTime reload_at = clock.now();

  while (true) {
    if (clock.now() >= reload_at) {
      auto text = call_loader(loader);
      auto built = text ? build_pac_script(*text, options.limits, options.env)
                        : core::Result<std::unique_ptr<PacScript>>(std::unexpected(text.error()));
      if (built) {
        log::info(log::target::net, "PAC yüklendi");
        script = std::move(*built);
        reload_at = clock.now() + kReloadAfterSuccess;
      } else {
        log::warn(log::target::net, "PAC yüklenemedi: {}", built.error().message);
        // A failed reload keeps the older script and waits the full 1800 s; with none loaded the
        // next try comes after 60 s. The clock is read again so that the load's own duration does
        // not count.
        reload_at = clock.now() + (script ? kReloadAfterSuccess : kRetryWhileUnloaded);
      }
    }

    const SteadyTime now = clock.now();
    std::chrono::nanoseconds wait = reload_at > now ? reload_at - now : std::chrono::nanoseconds(0);
    // A remainder of 3 ms is stretched to 10 ms, so the loop does not spin on tiny or zero waits.
    if (wait <= kMinWait) wait = kMinWait;

    PacRequest request;
    switch (clock.wait(requests, wait, request)) {
      case PacReceiver::Status::TimedOut:
        continue;
      case PacReceiver::Status::Closed:
        return;
      case PacReceiver::Status::Received:
        break;
    }
    bool fatal = false;
    // The pointer is null while nothing is loaded. The reply goes out before a broken engine is
    // dropped, so the requester does not wait for that.
    PacAnswer answer = evaluate_pac(script.get(), request.url, request.host, &fatal);
    (void)request.reply.send(std::move(answer));
    if (fatal) {
      // The engine cannot be trusted after a fatal error: start over as if
      // nothing had loaded.
      log::warn(log::target::net, "PAC yüklenemedi: {}", "fatal engine error");
      script.reset();
      reload_at = clock.now() + kRetryWhileUnloaded;
    }
  }
}

core::Status spawn_pac_worker(PacReceiver requests, PacLoader loader, PacWorkerOptions options) {
  auto args = std::make_unique<SpawnArgs>(SpawnArgs{std::move(requests), std::move(loader), std::move(options)});
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(core::Error::from_errno(rc, "pthread_attr_init"));
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, worker_main, args.get());
  pthread_attr_destroy(&attr);
  // On failure the unique_ptr still owns the arguments and frees them; after success the thread
  // does, hence the release.
  if (rc != 0) return std::unexpected(core::Error::from_errno(rc, "pthread_create"));
  (void)args.release();
  return {};
}

}  // namespace zelvane::net::pac
