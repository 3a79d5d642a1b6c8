// What a test reads of a server's metrics endpoint (--metrics): a page
// fetched with curl, one sample of a scrape, and the endpoint's port from
// the server's log line.
#pragma once

#include <string>

// What `curl` reads from `url` (`how`: more curl options), with the HTTP status on a last line of its own.
std::string scraper_fetch(const std::string& url, const std::string& how = "");

// The value of the sample `name` (labels included, as written) in a scrape; "" when it has none.
std::string scraper_sample(const std::string& scrape, const std::string& name);

// The port of "listening on 127.0.0.1:PORT (metrics)"; 0 when the line is another.
int scraper_port(const std::string& line);
