#include "metrics_scraper.h"

#include <cstdio>
#include <regex>

std::string scraper_fetch(const std::string& url, const std::string& how) {
    FILE* pipe = popen(("curl -s --max-time 10 " + how + " -w '\\n%{http_code}' '" + url + "'").c_str(), "r");
    if (pipe == nullptr) return {};
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
    return text;
}

std::string scraper_sample(const std::string& scrape, const std::string& name) {
    const size_t at = scrape.find("\n" + name + " ");
    if (at == std::string::npos) return {};
    const size_t value = at + name.size() + 2;
    return scrape.substr(value, scrape.find('\n', value) - value);
}

int scraper_port(const std::string& line) {
    static const std::regex form("listening on 127\\.0\\.0\\.1:([0-9]+) \\(metrics\\)");
    std::smatch match;
    return std::regex_match(line, match, form) ? std::stoi(match[1].str()) : 0;
}
