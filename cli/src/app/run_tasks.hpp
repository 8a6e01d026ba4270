#pragma once
// Where a run's own tasks run and how they report: sends, the watchers of a
// receive's uploads, cancel requests. The tracker owns them; the end of the
// run drains it.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/tracker.hpp>

#include "app/app_event.hpp"

namespace tallowmere_cli::app {

struct RunTasks {
  boost::asio::any_io_executor executor;
  quillvane::async::TaskTracker tracker;
  quillvane::async::Sender<AppEvent> events;  // the loop's own channel

  // Starts `task` on the run's executor, owned by its tracker.
  void spawn(boost::asio::awaitable<void> task) { tracker.spawn(executor, std::move(task)); }
};

}  // namespace tallowmere_cli::app
