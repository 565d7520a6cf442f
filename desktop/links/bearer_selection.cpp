/*
 * Stores the chosen radio provider and works out which one to use when settings are read back.
 * Saving writes the provider id and, where one exists, the matching older pair of technology and
 * link kind. Reading prefers the id and falls back to that pair, then to FSQ. runtime_product_for
 * turns an id into a product kind or an error text for the operator.
 */
#include "desktop/links/bearer_selection.h"

#include <QCoreApplication>

#include <string>

#include "desktop/links/bearer_registry.h"
#include "desktop/links/radio_technology.h"

namespace tandrel::desktop {

namespace {

const QString kProviderIdKey = QStringLiteral("radio/provider_id");
const QString kLinkKindKey = QStringLiteral("ax1200/link_kind");

QString selectionTr(const char* text) { return QCoreApplication::translate("Bearers", text); }

// A string_view need not end in a zero byte, so its length is passed along.
QString providerIdText(std::string_view id) { return QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size())); }

bool selectionSyntaxValid(const QString& id) {
  const std::string utf8 = id.toStdString();
  return valid_provider_id_syntax(utf8);
}

}  // namespace

void saveProviderSelection(QSettings& settings, const QString& provider_id) {
  settings.setValue(kProviderIdKey, provider_id);
  RadioTechnology technology{};
  Ax25LinkKind kind{};
  const std::string utf8 = provider_id.toStdString();
  // An id with no older equivalent leaves the older keys as they were, and they go on serving as
  // the fallback.
  if (!legacy_selection_for(utf8, technology, kind)) return;
  saveRadioTechnology(settings, technology);
  settings.setValue(kLinkKindKey, ax25_link_kind_to_setting(kind));
}

ProviderSelection savedProviderSelection(const QSettings& settings) {
  const Ax25LinkKind kind = ax25_link_kind_from_setting(settings.value(kLinkKindKey, 0).toInt());
  QString legacy = providerIdText(provider_id_for(savedRadioTechnology(settings), kind));
  // The fallback itself must be selectable, since it is used below without another check.
  if (!provider_selectable(legacy)) legacy = QString::fromLatin1(kProviderNativeFsq);

  ProviderSelection selection;
  const QString saved = settings.value(kProviderIdKey).toString().trimmed();
  if (saved.isEmpty() || !selectionSyntaxValid(saved)) {
    // saved_id stays unset here: there was no usable id to report.
    selection.provider_id = legacy;
    selection.from_legacy = true;
    return selection;
  }
  selection.saved_id = saved;
  if (provider_selectable(saved)) {
    selection.provider_id = saved;
  } else {
    selection.provider_id = legacy;
    // The saved id is kept in saved_id and the settings are not written. A Bluetooth choice opened
    // in a build without Bluetooth thus runs on the fallback but is not lost.
    selection.saved_unavailable = true;
  }
  return selection;
}

RadioTechnology savedSelectionTechnology(const QSettings& settings) {
  RadioTechnology technology{};
  Ax25LinkKind kind{};
  const std::string id = savedProviderSelection(settings).provider_id.toStdString();
  // technology is read only if the lookup succeeded; otherwise the older setting decides.
  return legacy_selection_for(id, technology, kind) ? technology : savedRadioTechnology(settings);
}

RuntimeProduct runtime_product_for(const QString& provider_id) {
  RuntimeProduct product;
  product.kind = runtime_product_kind_for(provider_id.toStdString());
  // The table is consulted only for the error text. A known row gives its note, or a general
  // sentence with its label if the note is empty; an unknown id is quoted back.
  if (product.kind != RuntimeProductKind::None) return product;
  if (const BearerDescriptor* row = find_bearer(provider_id)) {
    product.error = !row->note.isEmpty() ? row->note
                                         : selectionTr("The %1 provider is not available in this build.").arg(row->label);
  } else {
    product.error = selectionTr(
                        "This profile selects the radio provider \"%1\", which this version does not recognize. "
                        "Choose a provider on the Radio page; the saved selection is preserved.")
                        .arg(provider_id);
  }
  return product;
}

}  // namespace tandrel::desktop
