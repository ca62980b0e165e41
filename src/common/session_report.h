#pragma once
// What a report about a session means for it, beside the words people read. Whoever knows the
// fault decides the kind where it happens (the service's error code, the close code, a key the
// program does not have, its own failure); nobody downstream reads it back from the words.

#include "common/session_state.h"

#include <QMetaType>

#include <string>

namespace brivane {

enum class ReportKind {
    plain, // nothing beyond the report's state: the session carries on as that state says
    // The service or the program refused what the session needs (the key, its authorisation, the
    // model, the setup, the endpoint, settings that could not be saved): no retry can mend it,
    // the session ends.
    refused,
    // A server message the program could not read; the report quotes a piece of it, which may say
    // anything and is no verdict on the session.
    unreadable,
    stopped, // the player ended the session
};

// An error as a client or service reports it.
struct SessionError {
    ReportKind kind = ReportKind::plain;
    std::string text;
};

} // namespace brivane

Q_DECLARE_METATYPE(brivane::SessionState)
Q_DECLARE_METATYPE(brivane::ReportKind)
