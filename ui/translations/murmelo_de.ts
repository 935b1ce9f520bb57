<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>ChatClientError</name>
    <message>
        <source>Could not connect to %1:%2: %3</source>
        <translation>Keine Verbindung zu %1:%2: %3</translation>
    </message>
    <message>
        <source>timed out</source>
        <translation>Zeitüberschreitung</translation>
    </message>
    <message>
        <source>The chat server sent a response that is too long.</source>
        <translation>Der Chatserver hat eine zu lange Antwort gesendet.</translation>
    </message>
    <message>
        <source>The chat server returned an error.</source>
        <translation>Der Chatserver hat einen Fehler gemeldet.</translation>
    </message>
    <message>
        <source>The chat server returned an error without a text.</source>
        <translation>Der Chatserver hat einen Fehler ohne Text gemeldet.</translation>
    </message>
    <message>
        <source>The chat server returned messages that are not a list.</source>
        <translation>Der Chatserver hat Nachrichten gesendet, die keine Liste sind.</translation>
    </message>
    <message>
        <source>The chat server returned a message that is not an object.</source>
        <translation>Der Chatserver hat eine Nachricht gesendet, die kein Objekt ist.</translation>
    </message>
    <message>
        <source>The chat server returned text that is not valid UTF-8.</source>
        <translation>Der Chatserver hat Text gesendet, der kein gültiges UTF-8 ist.</translation>
    </message>
    <message>
        <source>The chat server returned an empty response.</source>
        <translation>Der Chatserver hat eine leere Antwort gesendet.</translation>
    </message>
    <message>
        <source>The chat server returned invalid JSON.</source>
        <translation>Der Chatserver hat ungültiges JSON gesendet.</translation>
    </message>
    <message>
        <source>The chat server returned JSON that is not an object.</source>
        <translation>Der Chatserver hat JSON gesendet, das kein Objekt ist.</translation>
    </message>
    <message>
        <source>The chat server returned a response that cannot be read.</source>
        <translation>Der Chatserver hat eine Antwort gesendet, die sich nicht lesen lässt.</translation>
    </message>
</context>
<context>
    <name>ChatWindow</name>
    <message>
        <source>Connected to %1:%2</source>
        <translation>Verbunden mit %1:%2</translation>
    </message>
    <message>
        <source>Murmelo - %1</source>
        <translation>Murmelo - %1</translation>
    </message>
    <message>
        <source>Logged in as %1</source>
        <translation>Angemeldet als %1</translation>
    </message>
    <message>
        <source>Contacts</source>
        <translation>Kontakte</translation>
    </message>
    <message>
        <source>Select a contact</source>
        <translation>Kontakt auswählen</translation>
    </message>
    <message>
        <source>Conversation</source>
        <translation>Unterhaltung</translation>
    </message>
    <message>
        <source>Message</source>
        <translation>Nachricht</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Senden</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>Chat with %1</source>
        <translation>Chat mit %1</translation>
    </message>
    <message>
        <source>No contact selected</source>
        <translation>Kein Kontakt ausgewählt</translation>
    </message>
    <message>
        <source>Choose a contact first.</source>
        <translation>Wählen Sie zuerst einen Kontakt aus.</translation>
    </message>
    <message>
        <source>Send failed</source>
        <translation>Senden fehlgeschlagen</translation>
    </message>
    <message>
        <source>(%1) %2</source>
        <translation>(%1) %2</translation>
    </message>
    <message>
        <source>Unread messages: %1</source>
        <translation>Ungelesene Nachrichten: %1</translation>
    </message>
    <message>
        <source>Status, encrypted with TLS</source>
        <translation>Status, mit TLS verschlüsselt</translation>
    </message>
    <message>
        <source>Encrypted (TLS)</source>
        <translation>Verschlüsselt (TLS)</translation>
    </message>
    <message>
        <source>Every exchange with the server is encrypted, and its certificate was checked.</source>
        <translation>Jeder Austausch mit dem Server ist verschlüsselt, und sein Zertifikat wurde geprüft.</translation>
    </message>
</context>
<context>
    <name>ContactList</name>
    <message>
        <source>%1 (%2)</source>
        <translation>%1 (%2)</translation>
    </message>
    <message>
        <source>Unread messages: %1</source>
        <translation>Ungelesene Nachrichten: %1</translation>
    </message>
</context>
<context>
    <name>ContactNotifier</name>
    <message>
        <source>Open</source>
        <translation>Öffnen</translation>
    </message>
</context>
<context>
    <name>ConversationText</name>
    <message>
        <source>(unknown)</source>
        <translation>(unbekannt)</translation>
    </message>
</context>
<context>
    <name>FindBar</name>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Find</source>
        <translation>Suchen</translation>
    </message>
    <message>
        <source>Find in conversation</source>
        <translation>Im Gespräch suchen</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>Weiter</translation>
    </message>
    <message>
        <source>Not found</source>
        <translation>Nicht gefunden</translation>
    </message>
    <message>
        <source>Previous</source>
        <translation>Zurück</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Leeren</translation>
    </message>
</context>
<context>
    <name>LoginWindow</name>
    <message>
        <source>Murmelo Login</source>
        <translation>Murmelo-Anmeldung</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>Benutzername</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Passwort</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Anmelden</translation>
    </message>
    <message>
        <source>Login failed</source>
        <translation>Anmeldung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Invalid username or password.</source>
        <translation>Benutzername oder Passwort ist falsch.</translation>
    </message>
    <message>
        <source>Server unavailable</source>
        <translation>Server nicht erreichbar</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>Murmelo could not start</source>
        <translation>Murmelo konnte nicht starten</translation>
    </message>
</context>
</TS>
