// veltrane-page-fill TEMPLATE: writes TEMPLATE filled with the values of the JSON object on
// standard input ({"amount": "1500", "isAE": null, ...}; null or absent: left unfilled), shown
// with its "appearance" (an object, logo paths relative to "base") in a toolkit that prefers dark
// when "toolkit" is "dark", whose UI font is "toolkitFont".
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/PageFill.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: veltrane-page-fill TEMPLATE < values.json > page.html\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "veltrane-page-fill: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::map<std::string, std::string, std::less<>> values;
    veltrane::test::PageLook look;
    try {
        auto given = nlohmann::json::parse(std::cin);
        if (!given.is_object()) throw nlohmann::json::type_error::create(302, "not an object", &given);
        if (given.contains("appearance")) look.appearance = given.at("appearance");
        look.base = given.value("base", "");
        look.toolkitDark = given.value("toolkit", "") == "dark";
        look.toolkitFont = given.value("toolkitFont", "");
        for (const auto* special : {"appearance", "base", "toolkit", "toolkitFont"}) given.erase(special);
        for (const auto& [name, value] : given.items()) {
            if (!value.is_null()) values[name] = value.get<std::string>();
        }
    } catch (const nlohmann::json::exception& error) {
        std::cerr << "veltrane-page-fill: the values are not a JSON object of texts: " << error.what()
                  << "\n";
        return 1;
    }
    const auto refusal = veltrane::test::appearanceRefusal(look);
    if (!refusal.empty()) std::cerr << "veltrane-page-fill: appearance refused: " << refusal << "\n";
    std::cout << veltrane::test::fillPage(std::move(page), values, look);
    return std::cout.good() ? 0 : 1;
}
