#pragma once

#include <string>

#include "veltrane/platform/ui.h"

namespace veltrane {

// The hosted payment page on screen: shows the filled page template in a web view, authorizes the
// card data the page posts, follows the gateway's redirect, reads the return page's result and
// hands it to the app through AppCoordinator::retrieveVeltraneResult.
class ViewController : public ui::ViewController {
public:
    ViewController();
    ~ViewController() override;

    // The filled page template; set before the controller is presented.
    virtual const std::string& html() const;
    virtual void setHtml(std::string html);

private:
    std::string html_;
};

}  // namespace veltrane
