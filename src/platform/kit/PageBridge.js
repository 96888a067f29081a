// How a page's messages reach the app, the same in every engine. The script is a function called in
// two worlds of every frame, before any of the page's own scripts:
//   ("page", names)        in the page's world: window.webkit.messageHandlers.<name>.postMessage(body)
//                          for each name, which hands the message to the document as an event;
//   ("bridge", transport)  in a world of the SDK's own, which the page's scripts cannot reach: it
//                          takes those events, checks them, and hands each message, with whether the
//                          main frame posted it and the origin of the document that did, to the
//                          engine's transport (transport.deliver); transport.start, if any, gets the
//                          check for messages that reach it by another way.
// The bridge's world may start after the page's own scripts (Qt's starts once the document has
// loaded, out of the way of its first paint): until it says it is ready, the page's world keeps
// the messages, in order. Whichever of the two comes second starts the exchange.
// A message is [name, isText, body]: text as it is, any other value as its JSON form, "undefined"
// when it has none (undefined, a function, a symbol, a value JSON cannot write).
(function(part, argument) {
'use strict';
const messageEvent = 'veltrane-script-message';
const readyEvent = 'veltrane-bridge-ready';
const askEvent = 'veltrane-bridge-asked';

if (part === 'page') {
    // Its own references, taken before the page's scripts run: the page can neither replace nor
    // change the handlers, nor change where a body goes.
    const dispatch = EventTarget.prototype.dispatchEvent;
    const listen = EventTarget.prototype.addEventListener;
    const Message = CustomEvent;
    const Signal = Event;
    const stringify = JSON.stringify;
    const push = Array.prototype.push;
    const target = document;
    const waiting = [];
    let ready = false;
    const deliver = (detail) => dispatch.call(target, new Message(messageEvent, {detail}));
    listen.call(target, readyEvent, () => {
        if (ready) return;
        ready = true;
        for (let i = 0; i < waiting.length; i++) deliver(waiting[i]);
        waiting.length = 0;
    }, true);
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
                const detail = stringify([name, isText, value]);
                if (ready) deliver(detail); else push.call(waiting, detail);
            },
        });
    }
    Object.defineProperty(window, 'webkit', {
        value: Object.freeze({messageHandlers: Object.freeze(handlers)}),
    });
    dispatch.call(target, new Signal(askEvent));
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
const sayReady = () => document.dispatchEvent(new Event(readyEvent));
document.addEventListener(askEvent, (event) => {
    event.stopImmediatePropagation();
    sayReady();
}, true);
sayReady();
})
