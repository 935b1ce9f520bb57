// SPDX-License-Identifier: MIT

#pragma once

// The TLS 1.2 cipher suites that the client offers and the server accepts: forward secrecy
// (ECDHE) and authenticated encryption (AES-GCM, ChaCha20-Poly1305) only, strongest first
// (Mozilla's "intermediate" list without finite-field Diffie-Hellman). TLS 1.3's own suites
// are all of that kind, and OpenSSL's defaults for them stay.
inline constexpr char TLS12_CIPHERS[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
