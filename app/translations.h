// SPDX-License-Identifier: MIT

#pragma once

#include <QLocale>

// Installs the program's translation for the user's language (from LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG, through `locale`) and Qt's own one for its dialog buttons and the like.
// English is the source and needs none: with no translation for the language, every text stays
// English. Needs a QCoreApplication.
void install_translations(const QLocale& locale = QLocale::system());
