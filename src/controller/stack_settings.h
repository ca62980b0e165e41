#pragma once
// A stack's whole settings record and the file it lives in, as its controller holds them: loaded
// once, replaced by a start or an update once the file is written, read under a lock of its own
// from any thread. The window's switches (microphone, voice, echo canceller) act on the running
// session at once and are kept by the runner, so the record as the window sees it takes them from
// there. Both stacks' records have the same audio, budget and capture-switch fields.

#include "controller/session_runner.h"

#include <mutex>
#include <string>

namespace brivane {

template <typename Store, typename Settings> class StackSettings {
public:
    // `store` must outlive the record.
    explicit StackSettings(const Store& store)
        : m_store(store)
        , m_settings(store.load())
    {
    }

    [[nodiscard]] const Store& store() const { return m_store; }

    // Writes `settings` to the file and makes them the record; throws a std::exception, and keeps
    // the record as it was, when the file cannot be written.
    void adopt(const Settings& settings)
    {
        m_store.save(settings);
        std::lock_guard lock(m_lock);
        m_settings = settings;
    }

    [[nodiscard]] Settings current() const
    {
        std::lock_guard lock(m_lock);
        return m_settings;
    }
    // Reads the record under the lock without copying it all.
    template <typename Read> auto read(Read read) const
    {
        std::lock_guard lock(m_lock);
        return read(m_settings);
    }

    // The record with the window's switches as the runner keeps them.
    [[nodiscard]] Settings as_shown(const SessionRunner& runner) const
    {
        Settings settings = current();
        settings.audio = runner.settings().audio;
        return settings;
    }

    // The part the runner acts on.
    [[nodiscard]] static SessionSettings shared(const Settings& settings)
    {
        return { settings.audio, settings.budget, settings.capture.enabled };
    }

private:
    const Store& m_store;
    mutable std::mutex m_lock;
    Settings m_settings;
};

} // namespace brivane
