// Where the update client plugs into the console. The console frame asks the
// installed factory for one update page when it is built; the page may show
// the start-up update window, fills the tab "Обновление" and supplies the
// schema-version check run on every database the console opens. Until an
// update client is installed the default page does nothing: no start-up
// window, an empty tab and no schema check.
#pragma once

#include <functional>
#include <memory>

class QWidget;

namespace ordex {
class ISchemaCheck;
}

namespace ordex::console {

class IUpdatePage {
 public:
  virtual ~IUpdatePage() = default;
  // Shows the start-up update window modally (called only when the root
  // object's IsUpdate is set, before the console connects or starts).
  virtual void ShowStartupUpdate(QWidget* Parent) = 0;
  // Creates the update frame into the tab (Tab owns what is made).
  virtual void CreateFrame(QWidget& Tab) = 0;
  // The schema-version check of this page; null: databases are accepted as they are.
  virtual ISchemaCheck* SchemaCheck() = 0;
};

using TUpdatePageFactory = std::function<std::unique_ptr<IUpdatePage>()>;

// Installs the factory of update pages (an empty one restores the default);
// call it before the main window is made.
void SetUpdatePageFactory(TUpdatePageFactory Factory);
// A new update page from the installed factory (the default page when none).
std::unique_ptr<IUpdatePage> MakeUpdatePage();

}  // namespace ordex::console
