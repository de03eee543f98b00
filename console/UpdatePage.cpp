/*
 * Holds one process-wide factory of update pages behind a mutex and makes pages from it. When no
 * page comes from the factory it falls back to a page that only shows a note in its tab, never
 * shows a start-up window and offers no schema check.
 */
#include "console/UpdatePage.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <mutex>

namespace ordex::console {

namespace {

// No update client: an explanatory line in the tab, nothing else.
class TNoUpdatePage final : public IUpdatePage {
 public:
  void ShowStartupUpdate(QWidget*) override {}
  void CreateFrame(QWidget& Tab) override {
    auto* Layout = new QVBoxLayout(&Tab);
    auto* Note = new QLabel(QStringLiteral("Обновление программы в этой сборке не подключено."), &Tab);
    Note->setObjectName(QStringLiteral("lbNoUpdate"));
    Layout->addWidget(Note);
    Layout->addStretch();
  }
  ISchemaCheck* SchemaCheck() override { return nullptr; }
};

struct TFactoryHolder {
  std::mutex Lock;
  TUpdatePageFactory Factory;
};

TFactoryHolder& Holder() {
  static TFactoryHolder H;
  return H;
}

}  // namespace

void SetUpdatePageFactory(TUpdatePageFactory Factory) {
  const std::lock_guard Guard(Holder().Lock);
  Holder().Factory = std::move(Factory);
}

std::unique_ptr<IUpdatePage> MakeUpdatePage() {
  TUpdatePageFactory Factory;
  {
    const std::lock_guard Guard(Holder().Lock);
    // The factory is copied under the lock and called outside it, so a factory that itself calls
    // SetUpdatePageFactory cannot deadlock on the mutex.
    Factory = Holder().Factory;
  }
  // An empty factory and a factory that returns null both end in the note page.
  if (Factory)
    if (auto Page = Factory()) return Page;
  return std::make_unique<TNoUpdatePage>();
}

}  // namespace ordex::console
