// SPDX-License-Identifier: MIT

#include "server/service/outcome.h"

#include "server/store/database_unavailable.h"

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

Outcome refused_after(const Request& request, const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DatabaseUnavailable&) {
        return refused(request, Refusal::DatabaseUnavailable);
    } catch (const DatabaseError&) {
        return refused(request,
                       request.action == Action::Send ? Refusal::NotStored : Refusal::NotRead);
    }
}
