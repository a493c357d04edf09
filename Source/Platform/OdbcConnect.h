// What reaches the ODBC driver manager. A connection string from a document, a data-link file,
// an alias or a registered setting is checked key by key against what the installed driver it
// names may be told, rebuilt in the one form that driver's parser and the manager's read alike,
// and handed over in the encoding that driver takes: the manager parses only the low byte of
// each UTF-16 unit, a driver with a wide entry gets the UTF-16 text, any other gets the bytes
// the manager parsed. What the manager will act on is checked on those very bytes.
#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

// A value as an ODBC attribute: braced (a closing brace doubled) when it holds ";", "{", "}",
// "=" or spaces at its ends, else unchanged.
QString OdbcBraced(const QString& value);

// The attributes of an ODBC connection string as the driver manager reads them: ";" and spaces
// skipped before a key, the key up to "=" as written, a braced value up to the first "}" that
// is not doubled ("}}" stands for "}"), any other value up to ";".
std::vector<std::pair<QString, QString>> ParseOdbcAttributes(const QString& text);

// The attributes the driver manager reads from the text Qt hands its wide entry: the low byte
// of each UTF-16 unit up to the first zero, parsed by the rules above on bytes. With
// highBytesSpace, bytes from 0x80 count as spaces before a key, as they may in an 8-bit locale.
std::vector<std::pair<QByteArray, QByteArray>> OdbcManagerAttributes(const QString& sent, bool highBytesSpace = false);

// The names of the drivers installed with the driver manager; empty when there is none.
QStringList InstalledOdbcDrivers();

// The connection string for a database name (a data-source name or a whole connection string)
// and the credentials: the installed driver first, then the attributes that driver may be
// given, each once (the last one given wins), in the form its parser reads. EDatabaseError
// naming the key or value for a driver that is not installed, a data source that is not
// defined, a key the driver may not be given from here, or a value it would read otherwise.
QString OdbcConnectText(const QString& databaseName, const QString& user, const QString& password);

// The database name to give Qt's ODBC driver for a text of OdbcConnectText (with attributes
// added after it): checked again, and encoded for the driver it names. EDatabaseError as above,
// and for a text Qt would read as a file data source or the manager would read otherwise.
QString QtOdbcDatabaseName(const QString& connectText);

// For a text of OdbcConnectText naming the SQLite driver (directly or by its data source), the
// database file that driver opens, ":memory:" where none is named; empty for any other driver.
QString OdbcSqliteDatabase(const QString& connectText);

// The same for a driver given by its library's file name, without looking anything up: what
// the tests and the fuzz target check the rules with. A DSN is taken as defined.
QString OdbcSentText(const QString& connectText, const QString& driverLibrary);
