/*
 * Forwards the server defaults and the server-argument parsing to UpdateServerRequest, and builds
 * the engine around its server URL, storage directory and display.
 */
#include "Quorvel.h"

#include "UpdateServerRequest.h"

const char* Quorvel::DefaultServerHost()
{
    return UpdateServerRequest::DEFAULT_HOST;
}

std::string Quorvel::DefaultServerUrl()
{
    return UpdateServerRequest::DEFAULT_BASE_URL;
}

std::string Quorvel::ServerUrlFromArgument(const std::string& argument)
{
    return UpdateServerRequest::BaseUrlFromArgument(argument);
}

Quorvel::Quorvel(const std::string& serverUrl, const std::string& storageDirectory,
                 QuorvelDisplayInterface& display)
    : serverUrl_(serverUrl), storageDirectory_(storageDirectory), display_(display)
{
    // Gives the history log its default file and an empty message, so history lines have a file
    // before any SetHistory call.
    SetHistory(DefaultHistoryFile(), std::string());
}
