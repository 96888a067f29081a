// How a page's messages reach the app, the same in every engine. The script is a function called in
// two worlds of every frame, before any of the page's own scripts:
//   ("page", names)        in the page's world: window.webkit.messageHandlers.<name>.postMessage(body)
//                          for each name, which hands the message to the document as an event;
//   ("bridge", transport)  in a world of the SDK's own, which the page's scripts cannot reach: it
//                          takes those events, checks them, and hands each message, with whether the
//                          main frame posted it and the origin of the document that did, to the
//                          engine's transport (transport.deliver); transport.start, if any, gets the
//                          check for messages that reach it by another way.
// A message is [name, isText, body]: text as it is, any other value as its JSON form, "undefined"
// when it has none (undefined, a function, a symbol, a value JSON cannot write).
(function(part, argument) {
'use strict';
const messageEvent = 'veltrane-script-message';

if (part === 'page') {
    // Its own references, taken before the page's scripts run: the page can neither replace nor
    // change the handlers, nor change where a body goes.
    const dispatch = EventTarget.prototype.dispatchEvent;
    const Message = CustomEvent;
    const stringify = JSON.stringify;
    const target = document;
    const handlers = {};
    for (const name of argument) {
        handlers[name] = Object.freeze({
            postMessage(body) {
                const isText = typeof body === 'string';
                let value = body;
                if (!isText) {
                    try {
                        value = stringify(body);
                    } catch (error) {
                        value = undefined;
                    }
                    if (typeof value !== 'string') value = 'undefined';
                }
                dispatch.call(target, new Message(messageEvent, {detail: stringify([name, isText, value])}));
            },
        });
    }
    Object.defineProperty(window, 'webkit', {
        value: Object.freeze({messageHandlers: Object.freeze(handlers)}),
    });
    return;
}

const read = (detail) => {
    if (typeof detail !== 'string') return null;
    let message;
    try {
        message = JSON.parse(detail);
    } catch (error) {
        return null;
    }
    const valid = Array.isArray(message) && message.length === 3 && typeof message[0] === 'string' &&
        typeof message[1] === 'boolean' && typeof message[2] === 'string';
    return valid ? message : null;
};
const isMainFrame = window.top === window;
document.addEventListener(messageEvent, (event) => {
    event.stopImmediatePropagation();
    const message = read(event.detail);
    if (message) argument.deliver(message, isMainFrame, self.origin);
}, true);
if (argument.start) argument.start(read);
})
