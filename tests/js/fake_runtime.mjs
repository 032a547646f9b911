// The shell's runtime as the screens see it, answering from a table and noting every call.
// answers: method short name -> value, Error (rejects with its message) or function of the args.
export function fakeRuntime(answers = {}) {
  const rt = {
    calls: [],
    answers,
    call: async (method, ...args) => {
      const name = method.replace('main.App.', '');
      rt.calls.push([name, ...args]);
      const a = rt.answers[name];
      if (a instanceof Error) throw a;
      return typeof a === 'function' ? a(...args) : a;
    },
  };
  return rt;
}
