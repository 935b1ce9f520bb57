// SPDX-License-Identifier: MIT

#pragma once

// Deletes every window that no widget owns, such as the windows a login leaves behind, so that
// no test leaves one for the next.
void delete_top_level_windows();
