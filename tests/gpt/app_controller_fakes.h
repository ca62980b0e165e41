#pragma once
// Stand-ins for the services the GPT session controller drives: the Realtime client here, the
// shared services from controller/session_fakes.h. Each records what the controller asked of it
// in one shared, locked call log.

#include "controller/session_fakes.h"
#include "gpt/app_controller_services.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brivane::test {

struct FakeClient final : SessionRealtimeClient {
    FakeClient(std::shared_ptr<CallLog> log, RealtimeClientConfig config, RealtimeClientCallbacks callbacks)
        : log(std::move(log))
        , config(std::move(config))
        , callbacks(std::move(callbacks))
    {
    }
    void start() override { log->add("client.start"); }
    void stop() override
    {
        stop_thread_name = current_thread_name();
        log->add("client.stop");
        if (on_stop) {
            on_stop();
        }
    }
    bool send_audio(std::string_view pcm) override
    {
        std::lock_guard lock(mutex);
        audio.emplace_back(pcm);
        return true;
    }
    bool send_image(const std::vector<std::uint8_t>& jpeg, const std::string& memory_context) override
    {
        std::lock_guard lock(mutex);
        images.push_back(jpeg);
        image_contexts.push_back(memory_context);
        return send_image_result;
    }
    bool request_proactive_comment(const std::string& memory_context) override
    {
        std::lock_guard lock(mutex);
        proactive_contexts.push_back(memory_context);
        return true;
    }
    bool send_viewer_comments(const std::string& text) override
    {
        std::lock_guard lock(mutex);
        viewer_comments.push_back(text);
        return true;
    }
    bool truncate_last_response(int played_ms) override
    {
        std::lock_guard lock(mutex);
        truncations.push_back(played_ms);
        return true;
    }
    std::optional<SummaryReply> request_summary(
        std::string_view instructions, std::string_view input, std::chrono::milliseconds /*bound*/) override
    {
        log->add("client.request_summary");
        std::lock_guard lock(mutex);
        summary_requests.emplace_back(instructions, input);
        return summary_reply;
    }

    std::shared_ptr<CallLog> log;
    RealtimeClientConfig config;
    RealtimeClientCallbacks callbacks;
    std::mutex mutex;
    std::vector<std::string> audio;
    std::vector<std::vector<std::uint8_t>> images;
    std::vector<std::string> image_contexts;
    std::vector<std::string> proactive_contexts;
    std::vector<std::string> viewer_comments;
    std::vector<int> truncations;
    std::vector<std::pair<std::string, std::string>> summary_requests; // instructions, input
    std::optional<SummaryReply> summary_reply; // what request_summary answers
    bool send_image_result = true;
    std::string stop_thread_name;
    std::function<void()> on_stop; // runs inside stop, on the stopping thread
};

// Factories that make the fakes and keep every one they made.
struct FakeServices : FakeSessionServices {
    std::vector<std::shared_ptr<FakeClient>> clients;

    AppControllerServices factories()
    {
        AppControllerServices services;
        services.make_client = [this](const RealtimeClientConfig& config, RealtimeClientCallbacks callbacks) {
            auto client = std::make_shared<FakeClient>(log, config, std::move(callbacks));
            std::lock_guard lock(mutex);
            clients.push_back(client);
            return client;
        };
        add_shared_factories(services);
        return services;
    }

    std::shared_ptr<FakeClient> client(std::size_t i = 0)
    {
        std::lock_guard lock(mutex);
        return i < clients.size() ? clients[i] : nullptr;
    }
};

} // namespace brivane::test
