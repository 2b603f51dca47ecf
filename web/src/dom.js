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

// Writers that touch the document only when the value changes. A text is changed in its own text node,
// so the element keeps its layout object and only that text is shaped and laid out again.
export function setText(node, text) {
  const value = String(text);
  const first = node.firstChild;
  if (first && first === node.lastChild && first.nodeType === Node.TEXT_NODE) {
    if (first.data !== value) first.data = value;
  } else if (value !== '' || first) {
    node.textContent = value;
  }
}

export function setClass(node, cls) {
  if (node.className !== cls) node.className = cls;
}

// An empty title removes the attribute, as el() leaves it out.
export function setTitle(node, title) {
  const value = title === undefined || title === null ? '' : String(title);
  if (value !== '') {
    if (node.title !== value) node.title = value;
  } else if (node.hasAttribute('title')) {
    node.removeAttribute('title');
  }
}

// Puts `child` at the end of `parent` or takes it out, keeping the element for later.
export function attach(parent, child, on) {
  if (on) {
    if (child.parentNode !== parent) parent.append(child);
  } else if (child.parentNode) {
    child.remove();
  }
}
