#include "veltrane/ViewController.h"

namespace veltrane {

ViewController::ViewController() = default;
ViewController::~ViewController() = default;

const std::string& ViewController::html() const { return html_; }
void ViewController::setHtml(std::string html) { html_ = std::move(html); }

}  // namespace veltrane
