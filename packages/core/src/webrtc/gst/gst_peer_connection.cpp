// The peer connection over GStreamer's webrtcbin: one pipeline holding one
// webrtcbin per connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <quillvane/async/runtime.hpp>
#include <quillvane/log/log.hpp>
#include <quillvane/webrtc/peer_connection.hpp>
#include "webrtc/gst/gst_data_channel.hpp"
#include "webrtc/gst/gst_support.hpp"
#include "webrtc/gst/ice_urls.hpp"

namespace quillvane::webrtc {

namespace asio = boost::asio;

std::string_view to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "unknown";
}

namespace gst {
namespace {

PeerConnectionState from_gst(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Failed;
}

// What the signal handlers of one connection share with it.
struct ConnectionState {
  std::mutex mutex;
  bool closed = false;
  bool gathering_complete = false;
  asio::any_io_executor executor;  // where data-channel deliveries run
  PeerConnection::StateHandler state_handler;
  PeerConnection::DataChannelHandler channel_handler;
  PeerConnection::ChannelClosedHandler closed_handler;
  async::Sender<IceGatheringComplete> gathered_tx;
  std::vector<std::weak_ptr<ChannelState>> channels;  // marked closed at teardown
};

GstDataChannel::ClosedHandler closed_reporter(const std::shared_ptr<ConnectionState>& shared) {
  return [weak = std::weak_ptr<ConnectionState>(shared)](const std::string& label) {
    auto connection = weak.lock();
    if (!connection) return;
    PeerConnection::ChannelClosedHandler handler;
    {
      std::lock_guard lock(connection->mutex);
      if (connection->closed) return;
      handler = connection->closed_handler;
    }
    if (handler) handler(label);
  };
}

std::shared_ptr<GstDataChannel> wrap_channel(const std::shared_ptr<ConnectionState>& shared,
                                             GstWebRTCDataChannel* channel) {
  asio::any_io_executor executor;
  {
    std::lock_guard lock(shared->mutex);
    executor = shared->executor;
  }
  auto wrapped = std::make_shared<GstDataChannel>(channel, executor, closed_reporter(shared));
  std::lock_guard lock(shared->mutex);
  std::erase_if(shared->channels, [](const auto& w) { return w.expired(); });
  shared->channels.push_back(wrapped->state());
  return wrapped;
}

// Signal handlers (webrtcbin's thread).

void handle_connection_state(GstElement* webrtcbin, GParamSpec*, gpointer data) {
  CallbackScope scope;
  auto& shared = shared_state<ConnectionState>(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtcbin, "connection-state", &state, nullptr);
  log::debug(kTarget, "Peer connection state: {}", to_string(from_gst(state)));
  PeerConnection::StateHandler handler;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.closed) return;
    handler = shared.state_handler;
  }
  if (handler) handler(from_gst(state));
}

void handle_gathering_state(GstElement* webrtcbin, GParamSpec*, gpointer data) {
  CallbackScope scope;
  auto& shared = shared_state<ConnectionState>(data);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtcbin, "ice-gathering-state", &state, nullptr);
  std::lock_guard lock(shared.mutex);
  shared.gathering_complete = state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
  if (shared.gathering_complete) (void)shared.gathered_tx.try_send(IceGatheringComplete{});
}

void handle_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  CallbackScope scope;
  auto& shared_ref = *static_cast<std::shared_ptr<ConnectionState>*>(data);
  PeerConnection::DataChannelHandler handler;
  {
    std::lock_guard lock(shared_ref->mutex);
    if (shared_ref->closed) return;
    handler = shared_ref->channel_handler;
  }
  if (!handler) return;
  handler(wrap_channel(shared_ref, channel));
}

// True for a message posted by webrtcbin's SCTP elements.
bool from_sctp(GstMessage* message) {
  GstObject* source = GST_MESSAGE_SRC(message);
  if (source == nullptr || !GST_IS_ELEMENT(source)) return false;
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(source));
  if (factory == nullptr) return false;
  const std::string_view name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  return name.starts_with("sctp");
}

// The association that carries the data channels has failed (the peer
// aborted it, or it gave up): every channel of the connection is closed. The
// stack says so only here, as an error of its SCTP elements ("SCTP
// association went into error state"); the connection state stays connected
// until the ICE checks fail, about 50 s later.
void end_channels(ConnectionState& shared) {
  std::vector<std::shared_ptr<ChannelState>> channels;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.closed) return;
    for (auto& weak : shared.channels) {
      if (auto channel = weak.lock()) channels.push_back(std::move(channel));
    }
  }
  for (auto& channel : channels) mark_lost(*channel);
}

// Runs on the thread of the element that posts (webrtcbin's or its SCTP's).
GstBusSyncReply handle_bus_message(GstBus*, GstMessage* message, gpointer data) {
  // No main loop reads the bus: every message is dropped here, errors and
  // warnings after a debug line.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    CallbackScope scope;
    GError* error = nullptr;
    gchar* details = nullptr;
    const bool is_error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (is_error) {
      gst_message_parse_error(message, &error, &details);
    } else {
      gst_message_parse_warning(message, &error, &details);
    }
    log::debug(kTarget, "WebRTC stack: {} ({})", gerror_to_error(error, "unknown").text(),
               details != nullptr ? details : "");
    g_clear_error(&error);
    g_free(details);
    if (is_error && from_sctp(message)) end_channels(shared_state<ConnectionState>(data));
  }
  return GST_BUS_DROP;
}

// The first element inside `bin`, at any depth, made by `factory`; a
// reference the caller releases, or null.
GstElement* find_element(GstElement* bin, std::string_view factory) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  GstElement* found = nullptr;
  for (bool more = true; more && found == nullptr;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* made_by = gst_element_get_factory(element);
        if (made_by != nullptr && gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(made_by)) == factory) {
          found = GST_ELEMENT(gst_object_ref(element));
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
      default: more = false; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// What leaves through the SCTP encoder and reaches the network element.
struct Outbound {
  std::atomic<std::chrono::steady_clock::rep> last{0};  // the latest packet seen, either place
  std::atomic<std::uint64_t> packets{0};  // handed on by the SCTP encoder
  std::atomic<std::uint64_t> records{0};  // DTLS application records at the network element
  void touch() { last = std::chrono::steady_clock::now().time_since_epoch().count(); }
};

bool is_application_record(GstBuffer* buffer) {
  guint8 type = 0;
  return gst_buffer_extract(buffer, 0, &type, 1) == 1 && type == 23;
}

GstPadProbeReturn count_packet(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& out = shared_state<Outbound>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    out.packets += gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  } else {
    ++out.packets;
  }
  out.touch();
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn count_record(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& out = shared_state<Outbound>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
      if (is_application_record(gst_buffer_list_get(list, i))) ++out.records;
    }
  } else if (is_application_record(GST_PAD_PROBE_INFO_BUFFER(info))) {
    ++out.records;
  }
  out.touch();
  return GST_PAD_PROBE_OK;
}

struct Probe {
  GstPad* pad = nullptr;
  gulong id = 0;
  // The probe holds `out` until it is released (after a call still running).
  Probe(GstElement* element, const char* pad_name, GstPadProbeCallback callback, std::shared_ptr<Outbound> out) {
    pad = gst_element_get_static_pad(element, pad_name);
    if (pad == nullptr) return;
    id = gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                           callback, new std::shared_ptr<Outbound>(std::move(out)),
                           [](gpointer p) { delete static_cast<std::shared_ptr<Outbound>*>(p); });
  }
  ~Probe() {
    if (pad == nullptr) return;
    if (id != 0) gst_pad_remove_probe(pad, id);
    gst_object_unref(pad);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
};

// After a channel close this side asked for, lets the association's last
// packets leave before the pipeline stops. The peer's half of the close is
// answered while the SCTP decoder still handles the peer's packet, after
// the channel has already reported its close (measured: 1 ms later), and
// the answer then passes two queues, the SCTP encoder's and DTLS's, on
// their own threads; a peer whose answer is lost holds its channel open.
// So: the packet in hand is handled (the decoder's stream lock is free
// once), every packet the encoder handed on has reached the network
// element as a record, and nothing more went out for a moment; bounded for
// a peer that vanished.
void let_out_last_packets(GstElement* webrtcbin) {
  GObjectPtr<GstElement> decoder(find_element(webrtcbin, "sctpdec"));
  GObjectPtr<GstElement> encoder(find_element(webrtcbin, "sctpenc"));
  GObjectPtr<GstElement> network(find_element(webrtcbin, "nicesink"));
  if (!decoder || !encoder || !network) return;
  GstPad* input = gst_element_get_static_pad(decoder.get(), "sink");
  if (input == nullptr) return;
  auto shared = std::make_shared<Outbound>();
  Outbound& out = *shared;
  {
    Probe handed_on(encoder.get(), "src", count_packet, shared);
    Probe sent(network.get(), "sink", count_record, shared);
    const auto deadline = std::chrono::steady_clock::now() + kLastPacketsLimit;
    bool handled = false;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      if (!handled && g_rec_mutex_trylock(GST_PAD_GET_STREAM_LOCK(input))) {
        g_rec_mutex_unlock(GST_PAD_GET_STREAM_LOCK(input));
        handled = true;
        out.touch();
      }
      const std::chrono::steady_clock::time_point last{std::chrono::steady_clock::duration(out.last.load())};
      if (handled && out.records >= out.packets && now - last >= kOutboundQuiet) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  gst_object_unref(input);
}

std::optional<SessionDescription> description_of(GstWebRTCSessionDescription* description) {
  if (description == nullptr) return std::nullopt;
  SessionDescription out;
  out.type = description->type == GST_WEBRTC_SDP_TYPE_ANSWER ? SdpType::Answer : SdpType::Offer;
  gchar* text = gst_sdp_message_as_text(description->sdp);
  out.sdp = text != nullptr ? text : "";
  g_free(text);
  return out;
}

class GstPeerConnection final : public PeerConnection {
 public:
  GstPeerConnection(GstElement* pipeline, GstElement* webrtcbin, std::shared_ptr<ConnectionState> shared)
      : pipeline_(pipeline), webrtcbin_(webrtcbin), shared_(std::move(shared)) {}

  Result<void> start(const RtcConfiguration& configuration) {
    const WebrtcbinIceServers servers = webrtcbin_ice_servers(configuration.ice_servers);
    for (const auto& ignored : servers.ignored) log::warn(kTarget, "ICE server not used: {}", ignored);
    if (servers.stun_server) {
      g_object_set(webrtcbin_, "stun-server", servers.stun_server->c_str(), nullptr);
      gchar* taken = nullptr;  // webrtcbin drops a URI it cannot parse without a word
      g_object_get(webrtcbin_, "stun-server", &taken, nullptr);
      if (taken == nullptr) log::warn(kTarget, "ICE server not used: the WebRTC stack refused a STUN server");
      g_free(taken);
    }
    for (const auto& turn : servers.turn_servers) {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtcbin_, "add-turn-server", turn.c_str(), &added);
      if (!added) log::warn(kTarget, "ICE server not used: the WebRTC stack refused a TURN server");
    }
    configure_agent();

    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, handle_bus_message, new std::shared_ptr<ConnectionState>(shared_), [](gpointer p) {
      delete static_cast<std::shared_ptr<ConnectionState>*>(p);
    });
    gst_object_unref(bus);

    handlers_.push_back(connect_shared(webrtcbin_, "notify::connection-state", G_CALLBACK(handle_connection_state),
                                       shared_));
    handlers_.push_back(connect_shared(webrtcbin_, "notify::ice-gathering-state",
                                       G_CALLBACK(handle_gathering_state), shared_));
    handlers_.push_back(connect_shared(webrtcbin_, "on-data-channel", G_CALLBACK(handle_data_channel), shared_));

    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return fail("The WebRTC stack could not start a peer connection");
    }
    return {};
  }

  ~GstPeerConnection() override {
    if (!in_stack_callback()) {
      (void)teardown();
      return;
    }
    // Never expected (no handler holds the connection), but stopping the
    // pipeline on webrtcbin's own thread would deadlock: a thread of its own
    // does it, detached because nothing may wait for it here.
    log::error(kTarget, "A peer connection was released inside a WebRTC callback");
    std::thread([pipeline = pipeline_, webrtcbin = webrtcbin_, shared = shared_, handlers = handlers_] {
      stop(pipeline, webrtcbin, *shared, handlers);
    }).detach();
    pipeline_ = nullptr;
  }

  void on_state_change(StateHandler handler) override { replace(shared_->state_handler, std::move(handler)); }
  void on_data_channel(DataChannelHandler handler) override { replace(shared_->channel_handler, std::move(handler)); }
  void on_data_channel_closed(ChannelClosedHandler handler) override {
    replace(shared_->closed_handler, std::move(handler));
  }

  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                           const DataChannelInit& init) override {
    GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                              gboolean(init.ordered), "protocol", G_TYPE_STRING,
                                              init.protocol.c_str(), "negotiated", G_TYPE_BOOLEAN,
                                              gboolean(init.negotiated), nullptr);
    if (init.max_retransmits) {
      gst_structure_set(options, "max-retransmits", G_TYPE_INT, int(*init.max_retransmits), nullptr);
    }
    if (init.max_packet_lifetime_ms) {
      gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT, int(*init.max_packet_lifetime_ms), nullptr);
    }
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtcbin_, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (channel == nullptr) return fail(fmt::format("The WebRTC stack could not create data channel {}", label));
    auto wrapped = wrap_channel(shared_, channel);
    g_object_unref(channel);  // the wrapper holds its own reference
    return wrapped;
  }

  asio::awaitable<Result<SessionDescription>> create_offer() override {
    co_return co_await create_description("create-offer", "offer", "Could not create an offer");
  }
  asio::awaitable<Result<SessionDescription>> create_answer() override {
    co_return co_await create_description("create-answer", "answer", "Could not create an answer");
  }

  asio::awaitable<Result<void>> set_local_description(SessionDescription description) override {
    co_return co_await set_description("set-local-description", std::move(description),
                                       "Could not set the local description");
  }
  asio::awaitable<Result<void>> set_remote_description(SessionDescription description) override {
    co_return co_await set_description("set-remote-description", std::move(description),
                                       "Could not set the remote description");
  }

  std::optional<SessionDescription> local_description() const override {
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(webrtcbin_, "local-description", &description, nullptr);
    auto out = description_of(description);
    if (description != nullptr) gst_webrtc_session_description_free(description);
    return out;
  }

  async::Receiver<IceGatheringComplete> ice_gathering_complete() override {
    auto [tx, rx] = async::channel<IceGatheringComplete>(1);
    async::Sender<IceGatheringComplete> old;
    std::lock_guard lock(shared_->mutex);
    if (shared_->gathering_complete) (void)tx.try_send(IceGatheringComplete{});
    old = std::exchange(shared_->gathered_tx, std::move(tx));
    return std::move(rx);
  }

  asio::awaitable<Result<void>> close() override {
    auto stop_now = [this] { return teardown(); };
    co_return co_await async::BlockingPool::shared().run(std::move(stop_now));
  }

 private:
  template <class Handler>
  void replace(Handler& slot, Handler handler) {
    Handler old;  // destroyed outside the lock
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    old = std::exchange(slot, std::move(handler));
  }

  // Checks that the peer still answers, so that a vanished peer fails the
  // connection; opens no port mapping on the router.
  void configure_agent() {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtcbin_, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent != nullptr) {
        g_object_set(agent, "keepalive-conncheck", TRUE, "upnp", FALSE, nullptr);
        g_object_unref(agent);
      }
    }
    gst_object_unref(ice);
  }

  asio::awaitable<Result<SessionDescription>> create_description(const char* signal, const char* field,
                                                                 std::string_view what) {
    AwaitedPromise promise;
    g_signal_emit_by_name(webrtcbin_, signal, nullptr, promise.get());
    auto reply = co_await promise.reply(what);
    if (!reply) co_return fail(reply.error());
    GstWebRTCSessionDescription* description = nullptr;
    if (*reply == nullptr ||
        !gst_structure_get(*reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr)) {
      co_return fail(fmt::format("{}: the WebRTC stack gave no description", what));
    }
    auto out = description_of(description);
    gst_webrtc_session_description_free(description);
    co_return std::move(*out);
  }

  asio::awaitable<Result<void>> set_description(const char* signal, SessionDescription description,
                                                std::string_view what) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK) {
      co_return fail(fmt::format("{}: the SDP text does not parse", what));
    }
    GstWebRTCSessionDescription* gst_description = gst_webrtc_session_description_new(
        description.type == SdpType::Answer ? GST_WEBRTC_SDP_TYPE_ANSWER : GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    AwaitedPromise promise;
    g_signal_emit_by_name(webrtcbin_, signal, gst_description, promise.get());
    gst_webrtc_session_description_free(gst_description);
    auto reply = co_await promise.reply(what);
    if (!reply) co_return fail(reply.error());
    co_return Result<void>{};
  }

  static Result<void> stop(GstElement* pipeline, GstElement* webrtcbin, ConnectionState& shared,
                           const std::vector<gulong>& handlers) {
    std::vector<std::shared_ptr<ChannelState>> channels;
    {
      std::lock_guard lock(shared.mutex);
      for (auto& weak : shared.channels) {
        if (auto channel = weak.lock()) channels.push_back(std::move(channel));
      }
    }
    // A channel this side is closing tells the peer only while the
    // connection runs (measured: with the pipeline stopped right after the
    // close, a peer on another stack never saw it): a moment for it, bounded
    // for a peer that vanished.
    const auto deadline = std::chrono::steady_clock::now() + kChannelCloseLimit;
    bool closed_here = false;
    for (auto& channel : channels) closed_here = await_close(*channel, deadline) || closed_here;
    if (closed_here) let_out_last_packets(webrtcbin);
    {
      std::lock_guard lock(shared.mutex);
      shared.closed = true;
      shared.channels.clear();
    }
    for (gulong id : handlers) g_signal_handler_disconnect(webrtcbin, id);
    // A send to a peer that vanished holds the SCTP encoder's input waiting
    // for room that never comes, and stopping the pipeline would wait for it
    // until SCTP gives up, minutes later (measured): a flush, sent upstream
    // from the network side first, releases it.
    gst_element_send_event(pipeline, gst_event_new_flush_start());
    const GstStateChangeReturn stopped = gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    // The stack may not say so itself once stopped: every channel of the
    // connection is closed now, and its reader learns it.
    for (auto& channel : channels) mark_closed(*channel);
    StateHandler state;
    DataChannelHandler channel;
    ChannelClosedHandler closed;
    async::Sender<IceGatheringComplete> gathered;
    {
      std::lock_guard lock(shared.mutex);
      state = std::exchange(shared.state_handler, nullptr);
      channel = std::exchange(shared.channel_handler, nullptr);
      closed = std::exchange(shared.closed_handler, nullptr);
      gathered = std::move(shared.gathered_tx);
    }
    if (stopped == GST_STATE_CHANGE_FAILURE) return fail("The WebRTC stack could not stop the peer connection");
    return {};
  }

  Result<void> teardown() {
    std::lock_guard lock(teardown_mutex_);
    if (pipeline_ == nullptr) return {};
    auto result = stop(pipeline_, webrtcbin_, *shared_, handlers_);
    pipeline_ = nullptr;
    return result;
  }

  std::mutex teardown_mutex_;
  GstElement* pipeline_;
  GstElement* webrtcbin_;  // owned by the pipeline
  std::shared_ptr<ConnectionState> shared_;
  std::vector<gulong> handlers_;
};

}  // namespace
}  // namespace gst

asio::awaitable<Result<std::shared_ptr<PeerConnection>>> WebRtcApi::new_peer_connection(
    RtcConfiguration configuration) const {
  auto started = co_await gst::ensure_started();
  if (!started) co_return fail(started.error());
  // Made here, on the caller's thread (back from the blocking pool): the
  // stack's threads and sockets take this thread's network namespace.
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* webrtcbin = gst_element_factory_make("webrtcbin", nullptr);
  if (pipeline == nullptr || webrtcbin == nullptr) {
    if (pipeline != nullptr) gst_object_unref(pipeline);
    if (webrtcbin != nullptr) gst_object_unref(webrtcbin);
    co_return fail("The WebRTC stack could not make a peer connection (GStreamer's webrtcbin is missing)");
  }
  gst_bin_add(GST_BIN(pipeline), webrtcbin);
  auto shared = std::make_shared<gst::ConnectionState>();
  shared->executor = co_await asio::this_coro::executor;
  auto connection = std::make_shared<gst::GstPeerConnection>(pipeline, webrtcbin, std::move(shared));
  auto started_connection = connection->start(configuration);
  if (!started_connection) co_return fail(started_connection.error());
  co_return std::shared_ptr<PeerConnection>(std::move(connection));
}

}  // namespace quillvane::webrtc
