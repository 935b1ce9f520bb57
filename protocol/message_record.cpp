#include "message_record.h"

MessageRecord MessageRecord::from_json(const QJsonObject& object)
{
    return {object.value(QLatin1StringView("sender")), object.value(QLatin1StringView("recipient")),
            object.value(QLatin1StringView("text")), object.value(QLatin1StringView("timestamp"))};
}
