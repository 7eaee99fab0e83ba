/*
 * Names a field's button action, binds its key to act only while that field has the focus, and
 * names the key in the tooltips and in the field's accessible description.
 */
#include "FieldButtons.h"

#include <QAction>
#include <QLineEdit>
#include <QToolButton>

void MakeFieldButtonReachable(QLineEdit* field, QAction* action, const QString& name, const QKeySequence& key) {
    const QString keyText = key.toString(QKeySequence::NativeText);
    action->setText(name);
    action->setShortcut(key);
    // Only while the field has the focus: the same key on another field is that field's own.
    action->setShortcutContext(Qt::WidgetShortcut);
    action->setToolTip(QStringLiteral("%1 (%2)").arg(action->toolTip().isEmpty() ? name : action->toolTip(), keyText));
    // Only direct child buttons showing this very action get the name and the new tooltip.
    for (QToolButton* button : field->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
        if (button->defaultAction() == action) {
            button->setAccessibleName(name);
            button->setToolTip(action->toolTip());
        }
    const QString line = QStringLiteral("%1: %2").arg(keyText, name);
    const QString described = field->accessibleDescription();
    // Appended rather than replaced, so each button of one field adds its own "key: name" part,
    // joined by "; ".
    field->setAccessibleDescription(described.isEmpty() ? line : described + QStringLiteral("; ") + line);
}
