// What reaches the ODBC driver manager. A connection string from a document names the driver to
// load, so only drivers installed with the driver manager pass; attributes that make the manager
// read or write files, or load libraries, are refused; values put in braces are escaped.
#pragma once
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

// The names of the drivers installed with the driver manager; empty when there is none.
QStringList InstalledOdbcDrivers();

// The connection string sent to the driver manager for a database name (a data-source name or
// a whole connection string) and the credentials, which are added braced. EDatabaseError for a
// driver that is not installed (a path among them), a file data source, a saved file or a
// library the string would make the manager or the driver load.
QString OdbcConnectText(const QString& databaseName, const QString& user, const QString& password);

// The database name to give Qt's ODBC driver so that it sends exactly the text of
// OdbcConnectText (it adds "DSN=" to a text with no driver or server and reads a text holding
// ".dsn" as a file data source). EDatabaseError for a text it would read as a file.
QString QtOdbcDatabaseName(const QString& connectText);
