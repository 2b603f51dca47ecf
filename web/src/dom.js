// Small DOM helpers. Text always goes in through textContent or attributes, never as markup.

export const $ = (id) => document.getElementById(id);

// el('span', { cls: 'badge', text: 'BL', title: '…' }, child, …)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  if (props.cls) node.className = props.cls;
  if (props.text !== undefined) node.textContent = String(props.text);
  if (props.title !== undefined && props.title !== '') node.title = String(props.title);
  if (props.attrs) for (const [k, v] of Object.entries(props.attrs)) node.setAttribute(k, String(v));
  for (const child of children) if (child) node.append(child);
  return node;
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

export function isTextEntry(target) {
  if (!target || target === document.body) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  return !['checkbox', 'radio', 'button', 'submit', 'range', 'color', 'reset'].includes(target.type);
}
