// SPDX-License-Identifier: MIT

#include "server/service/outcome.h"

Outcome answered(const Request& request, QByteArray response)
{
    Outcome outcome = next_step(request, Reply{std::move(response)});
    outcome.result = "ok";
    return outcome;
}

Outcome refused(const Request& request, Refusal refusal)
{
    Outcome outcome = next_step(request, Reply{refusal_line(refusal)});
    outcome.result = refusal_text(refusal);
    return outcome;
}
