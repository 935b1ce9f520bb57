// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArrayView>

// Tells the service manager that started the process (systemd, with Type=notify) how it
// stands, such as "READY=1" once it listens: "systemctl start" and "restart" return only then.
// Nothing happens when no manager asked ($NOTIFY_SOCKET unset), or when it cannot be reached.
void tell_service_manager(QByteArrayView state);
