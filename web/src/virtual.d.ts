// The address of the pages' style sheet, given by the build (empty in development).
declare module 'virtual:library-styles-pages' {
  const href: string;
  export default href;
}
